// End-to-end runs of the updater against a client application and servers
// that misbehave: answers sent while no question is open, a client
// application that goes away at a question, servers that fall silent or
// never stop sending, and a download whose digest does not match. The real
// updater, nginx on 127.0.0.1:8080, the fault server and the reference
// client.
#include "E2EFixture.h"
#include "TransferFixtures.h"

#include <sys/stat.h>

#include <atomic>
#include <dirent.h>

namespace tarnfold
{

using namespace tarnfold_e2e;

namespace
{
// The transfers' bound on silence, shortened for these runs (30 s otherwise).
const std::string SHORT_IDLE = "TARNFOLD_TEST_IDLE_TIMEOUT_MS=2000";

const std::string REQUEST =
    "Request: Update ###NewVersion2.0.0.0###DescriptionTarnfold 2.0: faster start-up.###";
const std::vector<std::string> FULL_RUN_TEXTS = {"Action: CheckVersion ###", REQUEST,
                                                 "Action: Download ###", "Request: Install ###"};

// The updater with extra environment variables.
ChildProcess StartUpdaterWith(Installation& at, const std::vector<std::string>& environment)
{
    std::vector<std::string> argv = {"/usr/bin/env", "HOME=" + at.home};
    argv.insert(argv.end(), environment.begin(), environment.end());
    argv.push_back(at.updater);
    return ChildProcess(argv, at.outputFile);
}

size_t CountLine(const std::vector<std::string>& log, const std::string& line)
{
    return static_cast<size_t>(std::count(log.begin(), log.end(), line));
}

// Answers the client application sends while no question is open are
// logged and ignored; the run goes on as if they had not come, and the
// update is installed once, from checked files.
struct OutOfTurnCase
{
    const char* name;
    std::vector<std::string> refclientOptions;
    std::string serverConfig; // extra nginx lines that slow a phase down
    std::string ignoredLine;  // the log line of the ignored answer
};

void PrintTo(const OutOfTurnCase& c, std::ostream* os)
{
    *os << c.name;
}

class AnswersOutOfTurn : public UpdaterE2E, public ::testing::WithParamInterface<OutOfTurnCase>
{
};

TEST_P(AnswersOutOfTurn, AreIgnoredAndTheUpdateIsInstalledOnce)
{
    const OutOfTurnCase& c = GetParam();
    Installation at;
    const Published p = Publish(at);
    // Stale files from an earlier run lie in the temp folder: installing them
    // would be installing unchecked bytes.
    Shell("mkdir -p '" + at.tempDir + "'");
    WriteFile(at.tempDir + "Tarnfold", "#!/bin/sh\necho stale > '" + at.marker + "'\n");
    WriteFile(at.tempDir + "data.bin", "stale");
    auto server = StartServer(at, c.serverConfig);
    ASSERT_TRUE(server);
    RefClient client(c.refclientOptions);
    ASSERT_TRUE(client.ok());

    EXPECT_EQ(at.RunUpdater(), EXIT_RUN_ENDED) << at.Output() << client.Output();
    EXPECT_EQ(client.Wait(10s), 0) << client.Output();
    EXPECT_EQ(CheckProgressAndStrip(client.Texts(), p.totalSize), FULL_RUN_TEXTS)
        << client.Output();
    const std::vector<std::string> log = at.LogLines();
    if (!c.ignoredLine.empty())
    {
        EXPECT_EQ(CountLine(log, c.ignoredLine), 1u) << at.LogText();
    }
    EXPECT_EQ(CountLine(log, "starting task: TASK_DOWNLOAD"), 1u) << at.LogText();
    EXPECT_EQ(CountLine(log, "starting task: TASK_INSTALL"), 1u) << at.LogText();
    ExpectInstalled(at, p);
    EXPECT_EQ(at.InstalledVersion(), "2.0.0.0");
    EXPECT_EQ(WaitForRestart(at), "2.0.0.0\n");
}

// The manifest trickles in for a few seconds, the files for about three.
const std::string SLOW_MANIFEST = "location = " + MANIFEST_PATH + " { limit_rate 1k; }";
const std::string SLOW_FILES = "location /files/ { limit_rate 1m; }";

INSTANTIATE_TEST_SUITE_P(
    Cases, AnswersOutOfTurn,
    ::testing::Values(
        // "Now" to the update request: nothing is downloaded yet, so it
        // downloads first (then asks to install).
        OutOfTurnCase{"NowToTheUpdateRequestDownloadsFirst", {"--update-answer", "now"}, "", ""},
        OutOfTurnCase{"NowDuringTheVersionCheck",
                      {"--send-after", "Action: CheckVersion", "--send", "Update: Now"},
                      SLOW_MANIFEST,
                      "answer \"Update: Now\" ignored: no question is open"},
        OutOfTurnCase{"YesDuringTheVersionCheck",
                      {"--send-after", "Action: CheckVersion", "--send", "Update: Yes"},
                      SLOW_MANIFEST,
                      "answer \"Update: Yes\" ignored: no question is open"},
        OutOfTurnCase{"NowDuringTheDownload",
                      {"--send-after", "Action: Download", "--send", "Update: Now"},
                      SLOW_FILES,
                      "answer \"Update: Now\" ignored: no question is open"},
        OutOfTurnCase{"YesDuringTheDownload",
                      {"--send-after", "Action: Download", "--send", "Update: Yes"},
                      SLOW_FILES,
                      "answer \"Update: Yes\" ignored: no question is open"},
        // Right behind "Update: Now": the install runs.
        OutOfTurnCase{"YesDuringTheInstall",
                      {"--send-after", "Request: Install", "--send", "Update: Yes"},
                      "",
                      "answer \"Update: Yes\" ignored: no question is open"}),
    [](const ::testing::TestParamInfo<OutOfTurnCase>& info)
    { return std::string(info.param.name); });

// The client application closing the link at a question ends the run at
// once; after "Update: Now" the install still runs to its end.
struct ClosedLinkCase
{
    const char* name;
    std::vector<std::string> refclientOptions;
    std::string lastText;
    bool installs;
};

void PrintTo(const ClosedLinkCase& c, std::ostream* os)
{
    *os << c.name;
}

class ClientGoesAway : public UpdaterE2E, public ::testing::WithParamInterface<ClosedLinkCase>
{
};

TEST_P(ClientGoesAway, TheRunEnds)
{
    const ClosedLinkCase& c = GetParam();
    Installation at;
    const Published p = Publish(at);
    auto server = StartServer(at);
    ASSERT_TRUE(server);
    RefClient client(c.refclientOptions);
    ASSERT_TRUE(client.ok());

    ChildProcess updater = at.StartUpdater();
    ASSERT_EQ(client.Wait(RUN_TIMEOUT), 0) << client.Output();
    // Without an end of its own the updater would wait for ever, holding
    // the machine-wide lock.
    EXPECT_EQ(updater.Wait(RUN_TIMEOUT), EXIT_RUN_ENDED) << at.Output() << client.Output();

    const std::vector<std::string> texts = CheckProgressAndStrip(client.Texts(), p.totalSize);
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts.back(), c.lastText);
    const std::vector<std::string> log = at.LogLines();
    EXPECT_EQ(CountLine(log, "the client application closed the link"), 1u) << at.LogText();
    EXPECT_FALSE(Exists(at.updateDir + "reinstall.xml"));
    if (c.installs)
    {
        EXPECT_EQ(CountLine(log, "task complete: TASK_INSTALL"), 1u) << at.LogText();
        ExpectInstalled(at, p);
        EXPECT_EQ(at.InstalledVersion(), "2.0.0.0");
    }
    else
    {
        EXPECT_EQ(CountLine(log, "starting task: TASK_INSTALL"), 0u) << at.LogText();
        ExpectNothingInstalled(at);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ClientGoesAway,
    ::testing::Values(
        ClosedLinkCase{"AtTheUpdateRequest",
                       {"--update-answer", "none", "--close-after-text", "Request: Update"},
                       REQUEST,
                       false},
        ClosedLinkCase{"AtTheInstallRequest",
                       {"--install-answer", "none", "--close-after-text", "Request: Install"},
                       "Request: Install ###",
                       false},
        // As a client application that quits to be replaced does.
        ClosedLinkCase{"RightAfterUpdateNow",
                       {"--install-answer", "now", "--close-after-text", "Request: Install"},
                       "Request: Install ###",
                       true}),
    [](const ::testing::TestParamInfo<ClosedLinkCase>& info)
    { return std::string(info.param.name); });

// The largest regular file in folder (not descending), in bytes.
long long LargestFile(const std::string& folder)
{
    long long largest = 0;
    if (DIR* dir = ::opendir(folder.c_str()))
    {
        while (dirent* entry = ::readdir(dir))
        {
            struct stat info = {};
            if (::stat((folder + entry->d_name).c_str(), &info) == 0 && S_ISREG(info.st_mode))
                largest = std::max(largest, static_cast<long long>(info.st_size));
        }
        ::closedir(dir);
    }
    return largest;
}

// Servers that fall silent or never stop sending: the run ends with the
// error of a broken connection, and the disk never holds more of a file
// than its announced size.
struct FaultyServerCase
{
    const char* name;
    bool manifestSilent; // else: the one file's location is path on the fault server
    std::string path;
    std::string errorText;
};

void PrintTo(const FaultyServerCase& c, std::ostream* os)
{
    *os << c.name;
}

class FaultyServer : public UpdaterE2E, public ::testing::WithParamInterface<FaultyServerCase>
{
};

constexpr long long ANNOUNCED = 150000;

TEST_P(FaultyServer, EndsTheRunAndKeepsTheDiskBounded)
{
    const FaultyServerCase& c = GetParam();
    tarnfold_test::FaultServer faults;
    ASSERT_TRUE(faults.ok());
    Installation at;
    // One file, announced at 150 000 bytes by its probe.
    at.PublishManifest("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<update-info>\n"
                       "  <general><version>2.0.0.0</version>"
                       "<closeapplication>restart</closeapplication></general>\n"
                       "  <files><file name=\"data.bin\" loaction=\"%app%../Resources/data.bin\""
                       " version=\"2.0.0.0\" hash=\"\">\n"
                       "    <action type=\"download\"><location>" +
                       faults.url(c.path) +
                       "</location><destination>%updatertemp%data.bin</destination></action>\n"
                       "    <action type=\"copy\"><oldlocation>%updatertemp%data.bin</oldlocation>"
                       "<newlocation>%app%../Resources/data.bin</newlocation></action>\n"
                       "  </file></files>\n</update-info>\n");
    // A silent manifest server: nginx hands the request to one that never answers.
    const std::string config = c.manifestSilent
                                   ? "location = " + MANIFEST_PATH + " { proxy_pass " +
                                         faults.url(c.path) + "; proxy_read_timeout 600s; }"
                                   : "";
    auto server = StartServer(at, config);
    ASSERT_TRUE(server);
    RefClient client;
    ASSERT_TRUE(client.ok());

    ChildProcess updater = StartUpdaterWith(at, {SHORT_IDLE});
    std::atomic<long long> largest{0};
    std::atomic<bool> done{false};
    std::thread watch(
        [&]
        {
            while (!done)
            {
                largest = std::max(largest.load(), LargestFile(at.tempDir));
                std::this_thread::sleep_for(5ms);
            }
        });
    const int status = updater.Wait(RUN_TIMEOUT);
    done = true;
    watch.join();
    EXPECT_EQ(status, EXIT_RUN_ENDED) << at.Output() << client.Output();
    EXPECT_EQ(client.Wait(10s), 0);

    const std::vector<std::string> texts = CheckProgressAndStrip(client.Texts(), ANNOUNCED);
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts.back(), c.errorText) << client.Output();
    EXPECT_LE(largest.load(), ANNOUNCED) << "a file in the temp folder grew past its size";
    EXPECT_FALSE(Exists(at.tempDir + "data.bin"));
    EXPECT_FALSE(Exists(at.tempDir + ".data.bin.tarnfold-draft"));
    EXPECT_FALSE(Exists(at.resources + "data.bin"));
    EXPECT_EQ(at.InstalledVersion(), "1.0.0.0");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FaultyServer,
    ::testing::Values(
        FaultyServerCase{"SilentManifestServer", true, "/silent", "Error: ServerError ###"},
        FaultyServerCase{"SilentProbe", false, "/silent", "Error: FileNotFound ###"},
        FaultyServerCase{"SilentFileTransfer", false, "/silentget/150000",
                         "Error: FileNotFound ###"},
        FaultyServerCase{"BodyThatNeverEnds", false, "/endless/150000", "Error: FileNotFound ###"},
        FaultyServerCase{"BodyLongerThanAnnounced", false, "/grow/150000/600000",
                         "Error: FileNotFound ###"}),
    [](const ::testing::TestParamInfo<FaultyServerCase>& info)
    { return std::string(info.param.name); });

// A file whose digest does not match never lies in the temp folder under
// its name, where a later install or reinstall could copy it; the files
// checked before it do.
TEST_F(UpdaterE2E, AMismatchedDownloadLeavesNothingUnderItsName)
{
    Installation at;
    SampleUpdate update;
    update.wrongDigest = true; // data.bin's
    const Published p = Publish(at, update);
    auto server = StartServer(at);
    ASSERT_TRUE(server);
    RefClient client;
    ASSERT_TRUE(client.ok());

    EXPECT_EQ(at.RunUpdater(), EXIT_RUN_ENDED) << at.Output() << client.Output();
    EXPECT_EQ(client.Wait(10s), 0);
    EXPECT_EQ(CheckProgressAndStrip(client.Texts(), p.totalSize).back(), "Error: FileNotFound ###");
    EXPECT_EQ(ReadFile(at.tempDir + "Tarnfold"), p.client);
    EXPECT_EQ(ReadFile(at.tempDir + "readme.txt"), p.readme);
    EXPECT_FALSE(Exists(at.tempDir + "data.bin"));
    EXPECT_FALSE(Exists(at.tempDir + ".data.bin.tarnfold-draft"));
    ExpectNothingInstalled(at);
}
} // namespace

} // namespace tarnfold
