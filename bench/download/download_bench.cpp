// Download benchmark: 1000 files of 100 KiB and one of 1 GiB from nginx on
// loopback through CDownload (probes, transfers, MD5 digests, progress texts
// to a link peer), against curl fetching the same URLs in one process (one
// reused connection) followed by md5sum of the results.
//
//   download_bench [rounds] [small files] [large file MiB]
#include "TransferFixtures.h"

#include "tarnfold/core/Log.h"
#include "tarnfold/app/LinkProgress.h"
#include "tarnfold/link/UpdateClient.h"
#include "tarnfold/model/UpdateInfo.h"
#include "tarnfold/transfer/Download.h"

#include <wx/init.h>

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

namespace tarnfold
{

using namespace tarnfold_test;

namespace
{
using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

// Maps each file name to the hex digest from md5sum's "hash name" lines. The whitespace split
// works because the generated names (s1.bin … large.bin) contain no spaces.
std::map<std::string, std::string> Digests(const std::string& folder)
{
    TempDir dir;
    Shell("cd '" + folder + "' && md5sum * > '" + (dir / "sums") + "'");
    std::map<std::string, std::string> sums;
    std::istringstream lines(ReadFile(dir / "sums"));
    std::string hash, name;
    while (lines >> hash >> name)
        sums[name] = hash;
    return sums;
}

// For an even count this takes the upper middle value: {3, 1, 2, 4} gives 3.
double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}
} // namespace

int Main(int argc, char** argv)
{
    // Defaults are 3 rounds, 1000 small files and 1024 MiB.
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
    const int smallFiles = argc > 2 ? std::atoi(argv[2]) : 1000;
    const int largeMiB = argc > 3 ? std::atoi(argv[3]) : 1024;

    wxInitializer wx;
    curl_global_init(CURL_GLOBAL_ALL);
    UpdaterHome home;

    TempDir served;
    std::printf("preparing %d files of 100 KiB and one of %d MiB...\n", smallFiles, largeMiB);
    // The random files are created once and reused in every round.
    Shell("cd '" + served.path() + "' && for i in $(seq 1 " + std::to_string(smallFiles) +
          "); do head -c 102400 /dev/urandom > s$i.bin; done && head -c " +
          std::to_string(largeMiB) + "M /dev/urandom > large.bin");
    const auto digests = Digests(served.path());
    NginxServer nginx({served.path(), "", "", ""});
    if (!nginx.ok())
    {
        std::fprintf(stderr, "nginx did not start: %s\n", nginx.errorLog().c_str());
        return 1;
    }

    TempDir ours, theirs;
    std::vector<ManifestFile> files;
    std::string curlArgs;
    for (const auto& [name, hash] : digests)
    {
        // Each file is listed with its nginx URL, its destination in ours and its expected MD5.
        // The single curl command gets one -o per URL, so it fetches them all in one process.
        files.push_back({name, {nginx.url("/" + name)}, ours / name, hash});
        curlArgs += " -o '" + (theirs / name) + "' " + nginx.url("/" + name);
    }
    // The manifest is written and then read into home.info, from which NewDownload builds the
    // task.
    WriteFile(home.tempDir() + "updatefile.xml", ManifestXml("2.0", files));
    if (!home.info().ReadFile(home.tempDir() + "updatefile.xml", false))
        return 1;

    LinkPeer peer;
    CUpdateClient client;
    if (!client.connect(peer.port()))
        return 1;

    std::vector<double> oursTimes, theirsTimes;
    for (int r = 0; r < rounds; ++r)
    {
        // Both output folders are emptied so that every round transfers every file.
        Shell("rm -f '" + ours.path() + "'/* '" + theirs.path() + "'/*");
        CLinkProgress progress(client);
        CDownload task = home.NewDownload(&progress);
        auto start = Clock::now();
        const long exit = RunToEnd(task);
        oursTimes.push_back(Seconds(Clock::now() - start));
        if (exit != 0)
        {
            std::fprintf(stderr, "CDownload failed (exit %ld)\n", exit);
            return 1;
        }

        start = Clock::now();
        const int curlStatus = Shell("curl -s" + curlArgs);
        // This first digest run falls inside the timed window, so md5sum's cost is counted. Its
        // result is discarded, and the check below computes the digests again outside the timing.
        Digests(theirs.path());
        theirsTimes.push_back(Seconds(Clock::now() - start));
        if (curlStatus != 0 || Digests(theirs.path()) != digests)
        {
            std::fprintf(stderr, "curl baseline failed\n");
            return 1;
        }
        std::printf("round %d: CDownload %.2f s, curl + md5sum %.2f s\n", r + 1, oursTimes.back(),
                    theirsTimes.back());
    }
    client.disconnect();
    // A ratio above 1 means CDownload was slower than curl plus md5sum.
    const double a = Median(oursTimes), b = Median(theirsTimes);
    std::printf("median of %d: CDownload %.2f s, curl + md5sum %.2f s, ratio %.2f (goal <= 1.2)\n",
                rounds, a, b, a / b);
    // This counts the texts the peer received from CLinkProgress across all rounds.
    std::printf("progress texts received: %zu\n", peer.Messages().size());
    curl_global_cleanup();
    return 0;
}

} // namespace tarnfold

int main(int argc, char** argv)
{
    return tarnfold::Main(argc, argv);
}
