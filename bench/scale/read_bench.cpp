// Reads one manifest with the updater's reader (under a scratch directory
// layout, as the publishing tool does) and prints the time the read took,
// the number of file entries and actions, and the process's peak RSS. The
// read's CPU time (user and system) is printed too: on a loaded machine it
// shows the cost better than the elapsed time.
//   scale_read_bench manifest.xml
#include "ScratchLayout.h"

#include <wx/init.h>

#include <sys/resource.h>

#include <chrono>
#include <cstdio>

namespace tarnfold
{

namespace
{
double CpuSeconds()
{
    struct rusage usage = {};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}
} // namespace

int Main(int argc, char** argv)
{
    wxInitializer init;
    if (!init.IsOk() || argc != 2)
    {
        std::fprintf(stderr, "usage: scale_read_bench manifest.xml\n");
        return 2;
    }
    CScratchLayout scratch;
    wxString why;
    const double cpuStart = CpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    const bool read = scratch.IsReady() && scratch.ReadManifest(wxString::FromUTF8(argv[1]), why);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpuSeconds = CpuSeconds() - cpuStart;
    if (!read)
    {
        std::fprintf(stderr, "not read: %s\n", static_cast<const char*>(why.utf8_str()));
        return 1;
    }
    long actions = 0;
    const CUpdateInfo& info = scratch.GetInfo();
    for (int f = 0; f < info.GetFileCount(); ++f)
        actions += info.GetFileData(f)->GetActionCount();
    struct rusage usage = {};
    getrusage(RUSAGE_SELF, &usage);
    std::printf(
        "entries %d actions %ld read_s %.3f us_per_entry %.2f peak_rss_mib %.1f read_cpu_s %.3f\n",
        info.GetFileCount(), actions, seconds,
        seconds * 1e6 / (info.GetFileCount() ? info.GetFileCount() : 1), usage.ru_maxrss / 1024.0,
        cpuSeconds);
    return 0;
}

} // namespace tarnfold

int main(int argc, char** argv)
{
    return tarnfold::Main(argc, argv);
}
