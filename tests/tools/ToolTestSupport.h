// Helpers of the manifest tool's tests: release folders and the command.
#pragma once

#include <string>
#include <vector>

namespace tarnfold
{

namespace tarnfold_test
{
// Writes content to folder/relative, creating the sub-folders; with
// executable the file gets mode 0755.
void AddReleaseFile(const std::string& folder, const std::string& relative,
                    const std::string& content, bool executable = false);

// Result of one run of tarnfold-manifest.
struct ToolRun
{
    int status = -1;
    std::string output; // stdout and stderr together
};
// Runs tarnfold-manifest with the arguments (each quoted for the shell);
// env is put in front as "NAME=value" words of env(1).
ToolRun RunTool(const std::vector<std::string>& args, const std::vector<std::string>& env = {});
} // namespace tarnfold_test

} // namespace tarnfold
