// Installs with CInstall beside cp, and prints the median times of several
// rounds, paired (each round times every contender once, in turn):
// - one large file (one copy action, overwrite allowed) against cp and
//   cp followed by sync of the copy;
// - many small files (one copy action each, replacing the files of an
//   installed folder) against cp -r and cp -r followed by sync.
// An install makes every new file durable before its commit (one batch
// flush) and publishes them in one step from its journal, so the "+ sync"
// figures are its fair peers; the plain cp figures are the goal's.
// Before each timed copy the disk is synced and, when this process may, the
// page cache is dropped: otherwise the figures mostly measure how much free
// memory the machine happens to have for the new files' pages.
// The install's fixed 1.5 s start-up pause is not part of its copy and not
// timed: the chain is run directly. The commit window (from the journal's
// commit record to the last published file) is printed too.
//   install_bench [folder [MiB [files KiB]]]
//   (default: $TMPDIR or /tmp, 1024 MiB, 1000 files of 100 KiB; 0 MiB or 0
//   files skips that part)
#include "tarnfold/core/Log.h"
#include "tarnfold/core/UpdateDirectory.h"
#include "tarnfold/install/HealthCheck.h"
#include "tarnfold/install/Install.h"
#include "tarnfold/model/EventInfo.h"
#include "tarnfold/model/Settings.h"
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

#include <sys/statvfs.h>
#include <unistd.h>

namespace tarnfold
{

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

// Each timed copy starts from a settled disk and an empty page cache (when
// this process may drop it).
bool g_bDropCaches = false;
void Settle()
{
    Run("sync");
    if (g_bDropCaches)
        Run("echo 3 > /proc/sys/vm/drop_caches");
}

std::string CopyAction(const std::string& name, const std::string& source,
                       const std::string& target)
{
    return "<file name=\"" + name + "\"><action type=\"copy\"><oldlocation>" + source +
           "</oldlocation><newlocation>" + target +
           "</newlocation><overwrite>true</overwrite></action></file>";
}

// The objects of a run that an install uses, laid out in the bench folder.
struct CBenchRun
{
    CUpdateDirectory m_directory;
    CSettings m_settings{m_directory};
    CEventInfo m_events;
    CUpdateInfo m_info{m_directory, *CLog::Get(), m_events};
};

void LoadManifest(CBenchRun& run, const std::string& path, const std::string& files)
{
    std::ofstream(path) << "<update-info><files>" << files << "</files></update-info>";
    run.m_info.Clear(); // reading appends
    if (!run.m_info.ReadFile(wxString::FromUTF8(path), true))
        std::exit(1);
}

// Seconds from the start of an install to the start of each phase
// (prepare, flush, commit, clean-up) and to its end, summed over rounds.
double g_phases[5] = {};

// One install of the loaded manifest; its commit window in milliseconds.
double Install(CBenchRun& run, bool healthCheck = false)
{
    CInstall task(run.m_info, run.m_directory, run.m_settings);
    task.SetHealthCheck(healthCheck);
    const auto start = std::chrono::steady_clock::now();
    auto mark = [&](int phase)
    {
        g_phases[phase] +=
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    task.SetStepHook(
        [&](CInstall::EPhase phase, int step)
        {
            if (step == 0 && phase != CInstall::PHASE_PREPARE)
                mark(phase);
        });
    task.InstallFile(0);
    mark(4);
    if (task.GetError() != 0 || task.IsHealthPending() != healthCheck)
        std::exit(1);
    return task.GetCommitWindow().count() / 1000.0;
}

void Report(const char* what, const std::vector<double>& install, const std::vector<double>& cp,
            const std::vector<double>& cpSync, const std::vector<double>& windows)
{
    const double i = Median(install), c = Median(cp), s = Median(cpSync);
    std::printf("%s, median of %d rounds, page cache %s before each copy\n", what, ROUNDS,
                g_bDropCaches ? "dropped" : "kept");
    std::printf("  cp:              %7.3f s\n", c);
    std::printf("  cp + sync:       %7.3f s\n", s);
    std::printf("  CInstall:        %7.3f s   (commit window %.2f ms)\n", i, Median(windows));
    std::printf("  CInstall / cp: %.2f   CInstall / (cp + sync): %.2f\n", i / c, i / s);
    std::printf("  CInstall phases (mean): prepare %.3f s, flush %.3f s, journal+commit %.3f s, "
                "clean-up %.3f s\n",
                g_phases[1] / ROUNDS, (g_phases[2] - g_phases[1]) / ROUNDS,
                (g_phases[3] - g_phases[2]) / ROUNDS, (g_phases[4] - g_phases[3]) / ROUNDS);
    for (double& phase : g_phases)
        phase = 0;
}

void LargeFile(CBenchRun& run, const std::string& dir, long mib)
{
    const std::string source = dir + "/source.bin", viaCp = dir + "/cp.bin",
                      viaInstall = dir + "/install.bin";
    Run("head -c " + std::to_string(mib) + "M /dev/urandom > '" + source + "' && sync");
    LoadManifest(run, dir + "/manifest.xml", CopyAction("install.bin", source, viaInstall));
    Run("cp '" + source + "' '" + viaCp + "' && cp '" + source + "' '" + viaInstall + "'");
    std::vector<double> cp, cpSync, install, windows;
    for (int round = 0; round < ROUNDS; ++round)
    {
        Settle();
        cp.push_back(Seconds([&] { Run("cp '" + source + "' '" + viaCp + "'"); }));
        Settle();
        cpSync.push_back(
            Seconds([&] { Run("cp '" + source + "' '" + viaCp + "' && sync '" + viaCp + "'"); }));
        Settle();
        install.push_back(Seconds([&] { windows.push_back(Install(run)); }));
    }
    Run("cmp -s '" + source + "' '" + viaInstall + "'");
    Report(("one file of " + std::to_string(mib) + " MiB").c_str(), install, cp, cpSync, windows);
}

// The installed folder holds the old versions of the files, as an update
// finds them; cp -r overwrites a copy of the same folder.
void ManyFiles(CBenchRun& run, const std::string& dir, int files, int kib)
{
    const std::string source = dir + "/new", viaCp = dir + "/cp", viaInstall = dir + "/app";
    Run("mkdir -p '" + source + "' '" + viaCp + "' '" + viaInstall + "'");
    std::string actions;
    for (int n = 0; n < files; ++n)
    {
        const std::string name = "f" + std::to_string(n) + ".bin";
        Run("head -c " + std::to_string(kib) + "K /dev/urandom > '" + source + "/" + name + "'");
        actions += CopyAction(name, source + "/" + name, viaInstall + "/" + name);
    }
    LoadManifest(run, dir + "/manifest.xml", actions);
    Run("cp -r '" + source + "/.' '" + viaCp + "' && cp -r '" + source + "/.' '" + viaInstall +
        "' && sync");
    std::vector<double> cp, cpSync, install, windows;
    for (int round = 0; round < ROUNDS; ++round)
    {
        Settle();
        cp.push_back(Seconds([&] { Run("cp -r '" + source + "/.' '" + viaCp + "'"); }));
        Settle();
        cpSync.push_back(Seconds([&] { Run("cp -r '" + source + "/.' '" + viaCp + "' && sync"); }));
        Settle();
        install.push_back(Seconds([&] { windows.push_back(Install(run)); }));
    }
    Run("diff -r '" + source + "' '" + viaInstall + "'");
    Report((std::to_string(files) + " files of " + std::to_string(kib) + " KiB").c_str(), install,
           cp, cpSync, windows);
}
long long FreeBytes(const std::string& dir)
{
    struct statvfs info;
    return ::statvfs(dir.c_str(), &info) == 0
               ? static_cast<long long>(info.f_bavail) * static_cast<long long>(info.f_frsize)
               : -1;
}

// The same files installed with a health check: the install keeps what
// undoes it (the undo plan, a second name per replaced file), and the
// confirmation frees it. Paired rounds against the plain install; the disk
// held between the install and the confirmation beside the replaced files'
// size.
void HealthChecked(CBenchRun& run, const std::string& dir, int files, int kib)
{
    const std::string source = dir + "/new", live = dir + "/app";
    std::vector<double> plain, checked, confirm, windows, held;
    for (int round = 0; round < ROUNDS; ++round)
    {
        Settle();
        plain.push_back(Seconds([&] { Install(run); }));
        Settle();
        checked.push_back(Seconds([&] { windows.push_back(Install(run, true)); }));
        const long long before = FreeBytes(live);
        confirm.push_back(Seconds([&] { CHealthCheck::Confirm(run.m_directory); }));
        held.push_back(static_cast<double>(FreeBytes(live) - before));
    }
    Run("diff -r '" + source + "' '" + live + "'");
    const double p = Median(plain), c = Median(checked);
    std::printf("%d files of %d KiB with a health check, median of %d rounds\n", files, kib,
                ROUNDS);
    std::printf("  CInstall:               %7.3f s\n", p);
    std::printf("  CInstall, check armed:  %7.3f s   (commit window %.2f ms)\n", c,
                Median(windows));
    std::printf("  confirmation's clean-up: %6.3f s\n", Median(confirm));
    std::printf("  armed / plain: %.2f; disk held until the confirmation %.1f MiB "
                "(the replaced files: %.1f MiB)\n",
                c / p, Median(held) / 1048576.0, files * kib / 1024.0);
}
} // namespace

int Main(int argc, char** argv)
{
    wxInitializer init;
    if (!init.IsOk())
        return 1;
    const char* tmp = std::getenv("TMPDIR");
    const std::string base = argc > 1 ? argv[1] : (tmp && *tmp ? tmp : "/tmp");
    const long mib = argc > 2 ? std::atol(argv[2]) : 1024;
    const int files = argc > 3 ? std::atoi(argv[3]) : 1000;
    const int kib = argc > 4 ? std::atoi(argv[4]) : 100;
    const std::string dir = base + "/install_bench." + std::to_string(::getpid());
    g_bDropCaches = ::access("/proc/sys/vm/drop_caches", W_OK) == 0;
    Run("mkdir -p '" + dir + "'");
    // The bench folder stands for the bundle's parent folder: an install
    // may only touch what lies inside it.
    CBenchRun run;
    run.m_directory.Init(wxString::FromUTF8(dir + "/Client.app/Contents/MacOS/updater"),
                         wxString::FromUTF8(dir));
    if (mib > 0)
        LargeFile(run, dir, mib);
    if (files > 0)
        ManyFiles(run, dir, files, kib);
    // An update folder for the check's state (and a settings file the
    // version record needs), as a real layout has.
    Run("mkdir -p '" + dir + "/Library/Application Support/Tarnfold2'");
    if (files > 0 && run.m_directory.CreateUpdateDirectory())
        HealthChecked(run, dir, files, kib);
    Run("rm -rf '" + dir + "'");
    return 0;
}

} // namespace tarnfold

int main(int argc, char** argv)
{
    return tarnfold::Main(argc, argv);
}
