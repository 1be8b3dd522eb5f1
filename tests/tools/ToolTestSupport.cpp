/*
 * Gives the manifest tool tests a way to lay out release folders and to run the tool through the
 * shell. Every word passes through Quote, so spaces and quotes reach the tool unchanged; RunTool
 * gathers the tool's combined output over popen and turns the wait status into an exit code.
 */
#include "ToolTestSupport.h"

#include "TestSupport.h"

#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>

namespace tarnfold
{

namespace tarnfold_test
{
namespace
{
std::string Quote(const std::string& word)
{
    std::string quoted = "'";
    for (char c : word)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}
} // namespace

void AddReleaseFile(const std::string& folder, const std::string& relative,
                    const std::string& content, bool executable)
{
    const std::string path = folder + "/" + relative;
    // Creates the parent folders, for example new/docs for "docs/read me.txt".
    Shell("mkdir -p \"$(dirname " + Quote(path) + ")\"");
    WriteFile(path, content);
    chmod(path.c_str(), executable ? 0755 : 0644);
}

ToolRun RunTool(const std::vector<std::string>& args, const std::vector<std::string>& env)
{
    std::string command = "env";
    for (const std::string& word : env)
        command += " " + Quote(word);
    command += " " + Quote(MANIFEST_TOOL);
    for (const std::string& arg : args)
        command += " " + Quote(arg);
    // stderr is merged into the pipe, so run.output holds both streams.
    command += " 2>&1";
    ToolRun run;
    if (FILE* pipe = popen(command.c_str(), "r"))
    {
        char buffer[4096];
        for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;)
            run.output.append(buffer, n);
        const int status = pclose(pipe);
        // A run ended by a signal gives -1, which matches no expected status.
        run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    return run;
}
} // namespace tarnfold_test

} // namespace tarnfold
