// Texts and views shared by the manifest reader's tests: a minimal manifest
// around file elements, a downloaded-then-copied file, and a line-per-item
// description of everything the reader gave the tasks, so that two readings
// can be compared whole.
#pragma once

#include <string>

namespace tarnfold
{

class CEventInfo;
class CUpdateInfo;

namespace model_test
{
// SHA-256 digests of "test" and of "test2" (lower-case hex).
extern const std::string DIGEST_A;
extern const std::string DIGEST_B;

// A manifest of version 2.0 whose files element holds files.
std::string Manifest(const std::string& files);

// A file element that downloads name to the temp folder (extraChildren go
// into its download action before the destination) and copies it into the
// application.
std::string DownloadFile(const std::string& name, const std::string& attributes,
                         const std::string& extraChildren = "");

// Which per-file attributes DescribeModel includes.
enum class EFileChecks
{
    LEFT_OUT, // everything but the optional sha256, size and download flag
    INCLUDED,
};

// The general settings, sections, files with their actions, and the
// manifest's events (from events, the store info was read with), one line
// each.
std::string DescribeModel(const CUpdateInfo& info, CEventInfo& events, EFileChecks checks);
} // namespace model_test

} // namespace tarnfold
