// Installs one large file with CInstall (one copy action, overwrite allowed)
// and copies the same file with cp, five rounds each, and prints the median
// times. The install writes a draft, syncs it to the disk and renames it over
// the target, so "cp + sync" (cp, then sync of the copy) is printed as well.
// Before each timed copy the disk is synced and, when this process may, the
// page cache is dropped: otherwise the figures mostly measure how much free
// memory the machine happens to have for the new file's pages.
// The install's fixed 1.5 s start-up pause is not part of its copy and not
// timed: the chain is run directly.
//   install_bench [folder [MiB]]   (default: $TMPDIR or /tmp, 1024 MiB)
#include "tarnfold/core/UpdateDirectory.h"
#include "tarnfold/install/Install.h"
#include "tarnfold/model/UpdateInfo.h"

#include <wx/init.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <unistd.h>

namespace
{
constexpr int ROUNDS = 5;

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double Seconds(const std::function<void()>& f)
{
    const auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void Run(const std::string& command)
{
    if (std::system(command.c_str()) != 0)
    {
        std::fprintf(stderr, "failed: %s\n", command.c_str());
        std::exit(1);
    }
}
} // namespace

int main(int argc, char** argv)
{
    wxInitializer init;
    if (!init.IsOk())
        return 1;
    const char* tmp = std::getenv("TMPDIR");
    const std::string base = argc > 1 ? argv[1] : (tmp && *tmp ? tmp : "/tmp");
    const long mib = argc > 2 ? std::atol(argv[2]) : 1024;
    const std::string dir = base + "/install_bench." + std::to_string(::getpid());
    const std::string source = dir + "/source.bin", viaCp = dir + "/cp.bin",
                      viaInstall = dir + "/install.bin", manifest = dir + "/manifest.xml";
    Run("mkdir -p '" + dir + "'");
    Run("head -c " + std::to_string(mib) + "M /dev/urandom > '" + source + "' && sync");
    std::ofstream(manifest)
        << "<update-info><files><file name=\"install.bin\"><action type=\"copy\">"
           "<oldlocation>"
        << source << "</oldlocation><newlocation>" << viaInstall
        << "</newlocation><overwrite>true</overwrite></action></file></files>"
           "</update-info>";
    // The bench folder stands for the bundle's parent folder: an install
    // may only touch what lies inside it.
    CUpdateDirectory::Get()->Init(wxString::FromUTF8(dir + "/Client.app/Contents/MacOS/updater"),
                                  wxString::FromUTF8(dir));
    if (!CUpdateInfo::Get()->ReadFile(wxString::FromUTF8(manifest), true))
        return 1;

    // Each timed copy starts from a settled disk and an empty page cache
    // (when this process may drop it), and replaces an existing file.
    const bool dropCaches = ::access("/proc/sys/vm/drop_caches", W_OK) == 0;
    auto settle = [&]
    {
        Run("sync");
        if (dropCaches)
            Run("echo 3 > /proc/sys/vm/drop_caches");
    };
    Run("cp '" + source + "' '" + viaCp + "' && cp '" + source + "' '" + viaInstall + "'");
    std::vector<double> cp, cpSync, install;
    for (int round = 0; round < ROUNDS; ++round)
    {
        settle();
        cp.push_back(Seconds([&] { Run("cp '" + source + "' '" + viaCp + "'"); }));
        settle();
        cpSync.push_back(
            Seconds([&] { Run("cp '" + source + "' '" + viaCp + "' && sync '" + viaCp + "'"); }));
        settle();
        install.push_back(Seconds(
            [&]
            {
                CInstall task;
                task.InstallFile(0);
                if (task.GetError() != 0)
                    std::exit(1);
            }));
    }
    Run("cmp -s '" + source + "' '" + viaInstall + "'");
    Run("rm -rf '" + dir + "'");

    const double bestCp = Median(cp), bestCpSync = Median(cpSync), bestInstall = Median(install);
    std::printf("file: %ld MiB, median of %d rounds, page cache %s before each copy\n", mib, ROUNDS,
                dropCaches ? "dropped" : "kept");
    std::printf("cp:            %7.3f s  %7.0f MiB/s\n", bestCp, mib / bestCp);
    std::printf("cp + sync:     %7.3f s  %7.0f MiB/s\n", bestCpSync, mib / bestCpSync);
    std::printf("CInstall copy: %7.3f s  %7.0f MiB/s\n", bestInstall, mib / bestInstall);
    std::printf("CInstall / cp: %.2f   CInstall / (cp + sync): %.2f\n", bestInstall / bestCp,
                bestInstall / bestCpSync);
    return 0;
}
