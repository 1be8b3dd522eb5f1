// Latency benchmark, the updater's side: the download task (CDownload as a
// real thread, over a run's connection cache as the updater uses it, with
// MD5 digests and progress texts to a link peer) fetching files from a
// server some round trips away. bench/latency/run.sh runs it on the
// network-namespace test bed beside curl's floors.
//
//   latency_bench download FOLDER BASE_URL [CA_FILE] [probe]
//     every file of FOLDER (served as BASE_URL/NAME), sizes from the
//     manifest unless "probe"; prints "download S seconds".
//   latency_bench check-files FOLDER
//     writes the manifests of the version check case into FOLDER: the
//     default channel's updatefile.xml and updatefile-beta.xml and
//     updatefile-nightly.xml, each signed by the test-only key "a".
//   latency_bench check URL CHANNELS keyed|plain
//     one version check (CCheckVersion as a real thread, its reachability
//     test included) of the manifest at URL following CHANNELS ("-": the
//     default only; "beta,nightly"), under the test-only keys or without
//     keys; prints "check S seconds".
//   latency_bench resume FILE URL INTERFACE [CA_FILE]
//     fetches FILE (served at URL), stops the task once half of it is in,
//     then runs again; prints the bytes INTERFACE received during the
//     second run, as a share of the file.
#include "TransferFixtures.h"

#include "tarnfold/core/Log.h"
#include "tarnfold/app/LinkProgress.h"
#include "tarnfold/link/UpdateClient.h"
#include "tarnfold/model/UpdateInfo.h"
#include "tarnfold/transfer/CurlShare.h"
#include "tarnfold/transfer/CheckVersion.h"
#include "tarnfold/transfer/Download.h"
#include "tarnfold/core/Minisign.h"
#include "tarnfold/core/UpdateKeys.h"
#include "tarnfold/publish/MinisignSecretKey.h"

#include <wx/init.h>
#include <wx/socket.h>

#include <curl/curl.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <sstream>
#include <string>

namespace tarnfold
{

using namespace tarnfold_test;

namespace
{
using Clock = std::chrono::steady_clock;

long long SizeOf(const std::string& path)
{
    struct stat info;
    return ::stat(path.c_str(), &info) == 0 ? static_cast<long long>(info.st_size) : -1;
}

long long ReceivedBytes(const std::string& interface)
{
    return std::atoll(ReadFile("/sys/class/net/" + interface + "/statistics/rx_bytes").c_str());
}

// The files of folder (md5sum's view) as manifest entries.
std::vector<ManifestFile> FilesOf(const std::string& folder, const std::string& base,
                                  const std::string& into, bool sized)
{
    TempDir dir;
    Shell("cd '" + folder + "' && md5sum * > '" + (dir / "sums") + "'");
    std::vector<ManifestFile> files;
    std::istringstream lines(ReadFile(dir / "sums"));
    std::string hash, name;
    while (lines >> hash >> name)
    {
        files.emplace_back(name, std::vector<std::string>{base + "/" + name}, into + name, hash);
        if (sized)
            files.back().size = SizeOf(folder + "/" + name);
    }
    return files;
}

struct Bench
{
    UpdaterHome home;
    LinkPeer peer;
    CUpdateClient client;
    CLinkProgress progress{client};
    std::string caFile;

    bool Load(const std::vector<ManifestFile>& files)
    {
        WriteFile(home.tempDir() + "updatefile.xml", ManifestXml("2.0", files));
        return client.connect(peer.port()) &&
               home.info().ReadFile(home.tempDir() + "updatefile.xml", false);
    }
    // A download of the home's manifest over share's connections.
    CDownload NewDownload(CCurlShare& share)
    {
        return CDownload(home.info(), home.context().m_directory, &progress, nullptr, &share);
    }
    void Prepare(CDownload& task)
    {
        if (!caFile.empty())
            task.GetEngine().SetCaFile(caFile);
    }
};

int Download(Bench& bench, const std::string& folder, const std::string& base, bool sized)
{
    if (!bench.Load(FilesOf(folder, base, bench.home.tempDir(), sized)))
        return 1;
    CCurlShare share;
    CDownload task = bench.NewDownload(share);
    bench.Prepare(task);
    const auto start = Clock::now();
    const long exit = RunToEnd(task);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (exit != 0)
    {
        std::fprintf(stderr, "CDownload failed (exit %ld):\n%s\n", exit, bench.home.log().c_str());
        return 1;
    }
    std::printf("download %.3f seconds, %zu files\n", seconds, task.GetTable().size());
    return 0;
}

int CheckFiles(const std::string& folder)
{
    CMinisignSecretKey secret;
    std::string error;
    if (!secret.Parse(ReadFile(SourceDir() + "/tests/keys/test-only-a.key"), "", error))
        return 1;
    const struct
    {
        const char* file;
        const char* version;
        const char* channel;
    } manifests[] = {{"updatefile.xml", "2.0.0.0", ""},
                     {"updatefile-beta.xml", "2.1.0.0", "beta"},
                     {"updatefile-nightly.xml", "2.2.0.0", "nightly"}};
    const long long now = static_cast<long long>(std::time(nullptr));
    for (const auto& m : manifests)
    {
        const std::string channel = m.channel;
        const std::string xml = "<?xml version=\"1.0\"?><update-info><general><version>" +
                                std::string(m.version) + "</version>" +
                                (channel.empty() ? "" : "<channel>" + channel + "</channel>") +
                                "</general></update-info>\n";
        std::vector<std::pair<std::string, std::string>> fields = {{"version", m.version}};
        if (!channel.empty())
            fields.push_back({"channel", channel});
        fields.push_back({"expires", std::to_string(now + 86400)});
        CMinisignSignature signature;
        if (!secret.Sign(xml, CTrustedComment::Make(fields), signature))
            return 1;
        WriteFile(folder + "/" + m.file, xml);
        WriteFile(folder + "/" + m.file + ".minisig", signature.ToFileText());
    }
    return 0;
}

int Check(const std::string& url, const std::string& channels, bool keyed)
{
    UpdaterHome home;
    WriteFile(home.updateDir() + "settings.xml",
              "<?xml version=\"1.0\"?><update-settings><updater>" +
                  (channels == "-" ? std::string() : "<channels>" + channels + "</channels>") +
                  "</updater><application><version>1.0.0.0</version></application>"
                  "</update-settings>\n");
    if (!home.settings().ReadFile(home.updateDir() + "settings.xml"))
        return 1;
    const CUpdateKeys keys(ReadFile(SourceDir() + "/tests/keys/test-only-a.pub"));
    const CUpdateKeys none("");
    CCheckVersion task = home.NewCheckVersion(false, keyed ? &keys : &none);
    task.SetManifestUrl(url);
    const std::string host = url.substr(url.find("//") + 2);
    task.SetConnectionTestHost(host.substr(0, host.find('/')) + ":80");
    const auto start = Clock::now();
    const long exit = RunToEnd(task);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const std::string version(home.info().GetNewVersion().utf8_str());
    if (exit != 0 || version.empty())
    {
        std::fprintf(stderr, "the check failed (exit %ld):\n%s\n", exit, home.log().c_str());
        return 1;
    }
    std::printf("check %.3f seconds, offered %s\n", seconds, version.c_str());
    return 0;
}

int Resume(Bench& bench, const std::string& file, const std::string& url,
           const std::string& interface)
{
    const std::string name = file.substr(file.rfind('/') + 1);
    const std::string target = bench.home.tempDir() + name;
    ManifestFile entry(name, {url}, target, Md5Of(file));
    entry.size = SizeOf(file);
    if (!bench.Load({entry}))
        return 1;
    const std::string draft = bench.home.tempDir() + "." + name + ".tarnfold-draft";
    {
        CCurlShare share;
        CDownload task = bench.NewDownload(share);
        bench.Prepare(task);
        if (task.Run() != wxTHREAD_NO_ERROR)
            return 1;
        WaitUntil([&] { return SizeOf(draft) >= entry.size / 2; }, std::chrono::minutes(5));
        task.Delete(nullptr, wxTHREAD_WAIT_BLOCK);
    }
    const long long kept = SizeOf(draft);
    CCurlShare share;
    CDownload task = bench.NewDownload(share);
    bench.Prepare(task);
    const long long before = ReceivedBytes(interface);
    const auto start = Clock::now();
    const long exit = RunToEnd(task);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const long long received = ReceivedBytes(interface) - before;
    if (exit != 0 || SizeOf(target) != entry.size)
    {
        std::fprintf(stderr, "the second run failed (exit %ld):\n%s\n", exit,
                     bench.home.log().c_str());
        return 1;
    }
    std::printf("resume: first run stopped with %lld of %lld bytes kept; second run %.3f "
                "seconds, received %lld bytes on %s = %.1f %% of the file\n",
                kept, entry.size, seconds, received, interface.c_str(),
                100.0 * static_cast<double>(received) / static_cast<double>(entry.size));
    return 0;
}
} // namespace

int Main(int argc, char** argv)
{
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "check-files" && argc == 3)
        return CheckFiles(argv[2]);
    if (mode == "check" && argc == 5)
    {
        wxInitializer toolkit;
        curl_global_init(CURL_GLOBAL_ALL);
        // The reachability test's sockets start on the main thread.
        wxSocketBase::Initialize();
        return Check(argv[2], argv[3], std::string(argv[4]) == "keyed");
    }
    if (!((mode == "download" && argc >= 4) || (mode == "resume" && argc >= 5)))
    {
        std::fprintf(stderr, "usage: latency_bench download FOLDER BASE_URL [CA_FILE] [probe]\n"
                             "       latency_bench resume FILE URL INTERFACE [CA_FILE]\n");
        return 2;
    }
    wxInitializer wx;
    curl_global_init(CURL_GLOBAL_ALL);
    int status = 0;
    {
        Bench bench;
        if (mode == "download")
        {
            bench.caFile = argc > 4 ? argv[4] : "";
            const bool probe = argc > 5 && std::string(argv[5]) == "probe";
            status = Download(bench, argv[2], argv[3], !probe);
        }
        else
        {
            bench.caFile = argc > 5 ? argv[5] : "";
            status = Resume(bench, argv[2], argv[3], argv[4]);
        }
        bench.client.disconnect();
    }
    curl_global_cleanup();
    return status;
}

} // namespace tarnfold

int main(int argc, char** argv)
{
    return tarnfold::Main(argc, argv);
}
