// End-to-end runs of the updater: the real executable under the test's X
// display, nginx serving the update on the compiled-in 127.0.0.1:8080, and
// the reference client on port 10102. Each case lays out a fresh home
// folder and a fresh bundle Client.app/Contents/MacOS/updater.
#include "E2EFixture.h"

#include "tarnfold/install/Install.h"
#include <sys/stat.h>

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tarnfold
{

using namespace tarnfold_e2e;

namespace
{
TEST_F(UpdaterE2E, FullUpdate)
{
    Installation at;
    const Published p = Publish(at);
    auto server = StartServer(at);
    ASSERT_TRUE(server);
    RefClient client({"--update-answer", "yes", "--install-answer", "now"});
    ASSERT_TRUE(client.ok());

    EXPECT_EQ(at.RunUpdater(), EXIT_RUN_ENDED) << at.Output() << client.Output();
    EXPECT_EQ(client.Wait(10s), 0) << client.Output();

    const std::vector<std::string> texts = client.Texts();
    EXPECT_EQ(
        CheckProgressAndStrip(texts, p.totalSize),
        (std::vector<std::string>{
            "Action: CheckVersion ###",
            "Request: Update ###NewVersion2.0.0.0###DescriptionTarnfold 2.0: faster start-up.###",
            "Action: Download ###", "Request: Install ###"}));
    // Progress texts come only while the files are fetched, and the last reads total-total.
    const auto firstProgress =
        std::find_if(texts.begin(), texts.end(),
                     [](const std::string& t) { return StartsWith(t, "Progress: "); });
    ASSERT_NE(firstProgress, texts.end()) << "no progress text";
    EXPECT_EQ(*(firstProgress - 1), "Action: Download ###");
    EXPECT_EQ(texts[texts.size() - 2], "Progress: " + std::to_string(p.totalSize) + "-" +
                                           std::to_string(p.totalSize) + " ###");
    EXPECT_EQ(texts.back(), "Request: Install ###");

    const std::string app = at.macos + "Tarnfold";
    ExpectLog(at.LogLines(),
              WithHeader({"starting task: TASK_CHECKVERSION", "now downloading updatefile.xml!",
                          "download updatefile.xml successed!", "Start parsing updatefile.xml",
                          "updatefile.xml succesfully parsed", "analy updatefile.xml successed!",
                          "Check Version Complete!", "task complete: TASK_CHECKVERSION",
                          "starting task: TASK_DOWNLOAD", "begin run download",
                          "get download file size", "begin downlading",
                          "starting task: TASK_INSTALL", "task complete: TASK_INSTALL",
                          "restart application (" + app + ")", "Run application (" + app + ")"}));
    EXPECT_NE(at.Output().find("update init"), std::string::npos);
    EXPECT_EQ(at.Output().find("assertion"), std::string::npos) << at.Output();

    ExpectInstalled(at, p);
    EXPECT_EQ(at.InstalledVersion(), "2.0.0.0");
    EXPECT_EQ(WaitForRestart(at), "2.0.0.0\n") << "the new client application was started";
}

// The install's start-up pause: it ends as soon as the client application
// has quit (it closed the link and no process runs its executable); a client
// that stays, on the link or as a running executable, gets the whole pause.
// Which way it ended is on the updater's output.
struct PauseCase
{
    const char* name;
    bool quitsAfterNow;   // the reference client closes the link after "Update: Now"
    bool executableRuns;  // a process runs the client's executable meanwhile
    const char* expected; // CInstall's output line
};

void PrintTo(const PauseCase& c, std::ostream* os)
{
    *os << c.name;
}

class UpdaterInstallPause : public UpdaterE2E, public ::testing::WithParamInterface<PauseCase>
{
};

TEST_P(UpdaterInstallPause, StartsTheInstallOnceTheClientHasQuit)
{
    const PauseCase& c = GetParam();
    Installation at;
    const Published p = Publish(at);
    auto server = StartServer(at);
    ASSERT_TRUE(server);
    ChildProcess running;
    if (c.executableRuns)
    {
        ASSERT_EQ(Shell("cp /bin/sleep '" + at.macos + "Tarnfold'"), 0);
        running = ChildProcess({at.macos + "Tarnfold", "60"}, at.root / "running.txt");
    }
    std::vector<std::string> options = {"--update-answer", "yes", "--install-answer", "now"};
    if (c.quitsAfterNow)
        options.push_back("--quit-after-now");
    RefClient client(options);
    ASSERT_TRUE(client.ok());

    EXPECT_EQ(at.RunUpdater(), EXIT_RUN_ENDED) << at.Output() << client.Output();
    EXPECT_EQ(client.Wait(10s), 0) << client.Output();
    const std::string output = at.Output();
    EXPECT_NE(output.find(c.expected), std::string::npos) << output;
    const std::string other = c.expected == std::string(CInstall::OUTPUT_CLIENT_QUIT)
                                  ? CInstall::OUTPUT_PAUSE_OVER
                                  : CInstall::OUTPUT_CLIENT_QUIT;
    EXPECT_EQ(output.find(other), std::string::npos) << output;
    ExpectInstalled(at, p);
    EXPECT_EQ(at.InstalledVersion(), "2.0.0.0");
    if (c.executableRuns)
    {
        EXPECT_TRUE(running.running()) << "the updater left the running client alone";
        running.Kill(SIGKILL);
        running.Wait(10s);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Clients, UpdaterInstallPause,
    ::testing::Values(PauseCase{"QuitsAtOnce", true, false, CInstall::OUTPUT_CLIENT_QUIT},
                      PauseCase{"StaysOnTheLink", false, false, CInstall::OUTPUT_PAUSE_OVER},
                      PauseCase{"LeavesTheLinkButRunsOn", true, true, CInstall::OUTPUT_PAUSE_OVER}),
    [](const ::testing::TestParamInfo<PauseCase>& info) { return std::string(info.param.name); });

// Runs that end before the download: what the client hears and the log's
// last line. Each ends with exit code 0 and installs nothing.
struct EarlyEndCase
{
    const char* name;
    bool serverUp;
    std::string manifest;     // empty: the sample update
    std::string serverConfig; // extra nginx lines
    std::vector<std::string> refclientOptions;
    std::vector<std::string> texts;
    std::string lastLogLine;
};

void PrintTo(const EarlyEndCase& c, std::ostream* os)
{
    *os << c.name;
}

class UpdaterEarlyEnd : public UpdaterE2E, public ::testing::WithParamInterface<EarlyEndCase>
{
};

const std::string REQUEST =
    "Request: Update ###NewVersion2.0.0.0###DescriptionTarnfold 2.0: faster start-up.###";

TEST_P(UpdaterEarlyEnd, EndsTheRunWithoutInstalling)
{
    const EarlyEndCase& c = GetParam();
    Installation at;
    Publish(at);
    if (!c.manifest.empty())
        at.PublishManifest(c.manifest);
    std::unique_ptr<NginxServer> server;
    if (c.serverUp)
    {
        server = StartServer(at, c.serverConfig);
        ASSERT_TRUE(server);
    }
    else
    {
        ASSERT_FALSE(WaitForPort(SERVER_PORT, 0ms)) << "something else listens on 8080";
    }
    RefClient client(c.refclientOptions);
    ASSERT_TRUE(client.ok());

    EXPECT_EQ(at.RunUpdater(), EXIT_RUN_ENDED) << at.Output() << client.Output();
    EXPECT_EQ(client.Wait(10s), 0);
    EXPECT_EQ(client.Texts(), c.texts);
    // The version-check worker's last line may come at any point after the
    // main thread moved on; the tail is checked without it.
    std::vector<std::string> log = at.LogLines();
    log.erase(std::remove(log.begin(), log.end(), "Check Version Complete!"), log.end());
    ASSERT_GE(log.size(), LOG_HEADER.size() + 2);
    EXPECT_TRUE(std::equal(LOG_HEADER.begin(), LOG_HEADER.end(), log.begin()));
    EXPECT_EQ(log[LOG_HEADER.size()], "starting task: TASK_CHECKVERSION");
    // In restart mode the restart line comes last, but nothing is started.
    const std::string app = at.macos + "Tarnfold";
    std::vector<std::string> tail(log.end() - 2, log.end());
    if (tail.back() == "restart application (" + app + ")")
        EXPECT_EQ(tail[0], c.lastLogLine);
    else
        EXPECT_EQ(tail[1], c.lastLogLine);
    EXPECT_EQ(std::count(log.begin(), log.end(), "starting task: TASK_DOWNLOAD"), 0);
    ExpectNothingInstalled(at);
    EXPECT_FALSE(Exists(at.marker)) << "nothing is restarted before the install";
    // Nothing was downloaded, so nothing is stored for a reinstall either.
    EXPECT_FALSE(Exists(at.updateDir + "reinstall.xml"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UpdaterEarlyEnd,
    ::testing::Values(
        EarlyEndCase{"NoNewVersion",
                     true,
                     "<update-info><general><version>1.0.0.0</version>"
                     "<closeapplication>restart</closeapplication></general></update-info>",
                     "",
                     {},
                     {"Action: CheckVersion ###", "CheckUpdate: no ###"},
                     "ERROR: No new version is found"},
        EarlyEndCase{"NoConnection",
                     false,
                     "",
                     "",
                     {},
                     {"Action: CheckVersion ###", "Error: NoConnection ###"},
                     "ERROR: no connection"},
        EarlyEndCase{"ServerError",
                     true,
                     "",
                     "location = " + MANIFEST_PATH + " { return 500; }",
                     {},
                     {"Action: CheckVersion ###", "Error: ServerError ###"},
                     "ERROR: server error"},
        EarlyEndCase{"BrokenManifest",
                     true,
                     "<update-info><general><version>2.0.0.0</version></gen",
                     "",
                     {},
                     {"Action: CheckVersion ###", "Error: FileCorrupt ###"},
                     "ERROR: file corrupt"},
        EarlyEndCase{"InvalidManifest",
                     true,
                     "<update-info><general></general></update-info>",
                     "",
                     {},
                     {"Action: CheckVersion ###", "Error: FileCorrupt ###"},
                     "ERROR: file corrupt"},
        EarlyEndCase{"UnknownAnswer",
                     true,
                     "",
                     "",
                     {"--update-answer", "text:Update: maybe ###"},
                     {"Action: CheckVersion ###", REQUEST},
                     "task complete: TASK_CHECKVERSION"},
        // Postponed at the first question: nothing is downloaded yet, so the
        // answer only postpones (a reinstall would have nothing to copy).
        EarlyEndCase{"PostponedBeforeTheDownload",
                     true,
                     "",
                     "",
                     {"--update-answer", "dealy"},
                     {"Action: CheckVersion ###", REQUEST},
                     "task complete: TASK_CHECKVERSION"},
        EarlyEndCase{"Refused",
                     true,
                     "",
                     "",
                     {"--update-answer", "no"},
                     {"Action: CheckVersion ###", REQUEST},
                     "task complete: TASK_CHECKVERSION"}),
    [](const ::testing::TestParamInfo<EarlyEndCase>& info)
    { return std::string(info.param.name); });

TEST_F(UpdaterE2E, MismatchingDigestStopsBeforeTheInstall)
{
    Installation at;
    SampleUpdate update;
    update.wrongDigest = true;
    const Published p = Publish(at, update);
    auto server = StartServer(at);
    ASSERT_TRUE(server);
    RefClient client;
    ASSERT_TRUE(client.ok());

    EXPECT_EQ(at.RunUpdater(), EXIT_RUN_ENDED) << at.Output() << client.Output();
    EXPECT_EQ(client.Wait(10s), 0);
    EXPECT_EQ(CheckProgressAndStrip(client.Texts(), p.totalSize),
              (std::vector<std::string>{"Action: CheckVersion ###", REQUEST, "Action: Download ###",
                                        "Error: FileNotFound ###"}));
    const std::vector<std::string> log = at.LogLines();
    EXPECT_NE(std::find(log.begin(), log.end(), "ERROR: file not found"), log.end());
    EXPECT_EQ(std::count(log.begin(), log.end(), "starting task: TASK_INSTALL"), 0);
    ExpectNothingInstalled(at);
    EXPECT_FALSE(Exists(at.marker));
}

TEST_F(UpdaterE2E, ClientClosingTheLinkDuringTheDownloadEndsTheRunQuickly)
{
    Installation at;
    const Published p = Publish(at);
    // About 12 s for the 3 MiB file unless the run is cut short.
    auto server = StartServer(at, "limit_rate 256k;");
    ASSERT_TRUE(server);
    RefClient client({"--close-after-progress", "1"});
    ASSERT_TRUE(client.ok());

    ChildProcess updater = at.StartUpdater();
    ASSERT_EQ(client.Wait(RUN_TIMEOUT), 0) << client.Output();
    const auto closed = std::chrono::steady_clock::now();
    EXPECT_EQ(updater.Wait(RUN_TIMEOUT), EXIT_RUN_ENDED) << at.Output() << client.Output();
    EXPECT_LT(std::chrono::steady_clock::now() - closed, 6s)
        << "the download stops cooperatively soon after the link is lost";

    const std::vector<std::string> texts = client.Texts();
    ASSERT_FALSE(texts.empty());
    EXPECT_TRUE(StartsWith(texts.back(), "Progress: ")) << texts.back();
    const std::vector<std::string> log = at.LogLines();
    EXPECT_EQ(std::count(log.begin(), log.end(), "starting task: TASK_INSTALL"), 0);
    ExpectNothingInstalled(at);
    (void)p;
}

TEST_F(UpdaterE2E, DealyStoresTheUpdateAndReinstallInstallsItWithoutClientOrServer)
{
    Installation at;
    const Published p = Publish(at);
    {
        auto server = StartServer(at);
        ASSERT_TRUE(server);
        RefClient client({"--install-answer", "dealy"});
        ASSERT_TRUE(client.ok());
        EXPECT_EQ(at.RunUpdater(), EXIT_RUN_ENDED) << at.Output() << client.Output();
        EXPECT_EQ(CheckProgressAndStrip(client.Texts(), p.totalSize).back(),
                  "Request: Install ###");
    }
    ASSERT_TRUE(Exists(at.updateDir + "reinstall.xml"));
    ExpectNothingInstalled(at);
    EXPECT_FALSE(Exists(at.marker));

    // Neither the server nor the client application is there now.
    ASSERT_FALSE(WaitForPort(SERVER_PORT, 0ms));
    EXPECT_EQ(at.RunUpdater({"Reinstall"}), EXIT_RUN_ENDED) << at.Output();
    const std::string app = at.macos + "Tarnfold";
    ExpectLog(at.LogLines(),
              WithHeader({"starting task: TASK_CHECKVERSION",
                          // The look for a recall finds no server: installed as stored.
                          "reinstall: no current manifest could be consulted for a recall; the "
                          "stored update is installed",
                          "Start parsing reinstall.xml", "reinstall.xml succesfully parsed",
                          "analy updatefile.xml successed!", "Check Version Complete!",
                          "starting task: TASK_INSTALL", "task complete: TASK_INSTALL",
                          "restart application (" + app + ")", "Run application (" + app + ")"}));
    ExpectInstalled(at, p);
    EXPECT_EQ(at.InstalledVersion(), "2.0.0.0");
    EXPECT_FALSE(Exists(at.updateDir + "reinstall.xml"));
    EXPECT_EQ(WaitForRestart(at), "2.0.0.0\n");
}

TEST_F(UpdaterE2E, ReinstallWithNothingStoredEndsWithFileCorrupt)
{
    Installation at;
    EXPECT_EQ(at.RunUpdater({"Reinstall"}), EXIT_REINSTALL_REFUSED) << at.Output();
    const std::vector<std::string> log = at.LogLines();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), "ERROR: file corrupt");
    EXPECT_EQ(at.InstalledVersion(), "1.0.0.0");
}

// Command lines that are not "Reinstall" and carry no proxy: a normal run.
TEST_F(UpdaterE2E, OtherCommandLinesGiveANormalRun)
{
    const std::vector<std::vector<std::string>> commandLines = {
        {"reinstall"}, {"two", "parameters"}, {"-x"}, {"--", "-x"}};
    for (const auto& args : commandLines)
    {
        SCOPED_TRACE(args[0]);
        Installation at;
        at.PublishManifest(
            "<update-info><general><version>1.0.0.0</version></general></update-info>");
        auto server = StartServer(at);
        ASSERT_TRUE(server);
        RefClient client;
        ASSERT_TRUE(client.ok());
        EXPECT_EQ(at.RunUpdater(args), EXIT_RUN_ENDED) << at.Output() << client.Output();
        EXPECT_EQ(client.Wait(10s), 0);
        EXPECT_EQ(client.Texts(),
                  (std::vector<std::string>{"Action: CheckVersion ###", "CheckUpdate: no ###"}));
    }
}

// The command line's proxy text, one real proxy per type: tinyproxy for
// HTTP, dante for SOCKS4 and SOCKS5; a proxy that refuses connections ends
// the run at the manifest.
TEST_F(UpdaterE2E, ProxyTextReachesTheTransfers)
{
    TinyProxy http;
    DanteServer socks;
    ASSERT_TRUE(http.ok());
    ASSERT_TRUE(socks.ok()) << socks.log();
    const ClosedPort dead;
    struct Case
    {
        std::string text;
        bool installs;
    };
    auto text = [](int port, const char* type)
    { return "ProxyHost=127.0.0.1,Port=" + std::to_string(port) + ",Type=" + type; };
    const Case cases[] = {
        {text(http.port(), "HTTP"), true},
        {text(socks.port(), "SOCKET4"), true},
        {text(socks.port(), "SOCKET5"), true},
        {text(dead.port(), "HTTP"), false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.text);
        Installation at;
        const Published p = Publish(at);
        auto server = StartServer(at);
        ASSERT_TRUE(server);
        RefClient client;
        ASSERT_TRUE(client.ok());
        const int passedBefore = socks.Passed();
        EXPECT_EQ(at.RunUpdater({c.text}), EXIT_RUN_ENDED) << at.Output() << client.Output();
        EXPECT_EQ(client.Wait(10s), 0);
        const std::vector<std::string> texts = CheckProgressAndStrip(client.Texts(), p.totalSize);
        if (c.installs)
        {
            EXPECT_EQ(texts.back(), "Request: Install ###");
            ExpectInstalled(at, p);
        }
        else
        {
            // The reachability test goes direct; the manifest fetch goes
            // through the (dead) proxy.
            EXPECT_EQ(texts, (std::vector<std::string>{"Action: CheckVersion ###",
                                                       "Error: ServerError ###"}));
        }
        if (c.text.find("SOCKET") != std::string::npos)
        {
            // The version check's connection, which the download carries
            // on (the run's connection cache), and whatever more the
            // download opens: all through dante. (No direct connection
            // reaches nginx: without the proxy the count would be 0.)
            EXPECT_GE(socks.Passed() - passedBefore, 1) << socks.log();
            // Every request, the manifest's and each file's, came over a
            // connection dante opened.
            const std::set<int> proxied = socks.OutgoingPorts();
            const std::vector<NginxServer::Request> requests = server->Requests();
            EXPECT_GE(requests.size(), 3u);
            for (const NginxServer::Request& r : requests)
                EXPECT_EQ(proxied.count(r.clientPort), 1u)
                    << r.line << " came from port " << r.clientPort << "\n"
                    << socks.log();
        }
    }
}

// The proxy password kept from other local users: from a file of mode 0600
// or from the environment it reaches tinyproxy (which refuses the run
// without it), and it is never in the log nor in the updater's
// /proc/<pid>/cmdline; a password file others may read is refused.
TEST_F(UpdaterE2E, ProxyPasswordFromAFileOrTheEnvironmentStaysOffTheCommandLineAndTheLog)
{
    const std::string secret = "pw-7f3a91";
    TinyProxy proxy("ann", secret);
    ASSERT_TRUE(proxy.ok());
    const std::string text = "ProxyHost=127.0.0.1,Port=" + std::to_string(proxy.port()) +
                             ",Type=HTTP,Authentication=true,UserName=ann";
    struct Case
    {
        const char* name;
        int fileMode; // 0: the password comes from the environment
        bool installs;
        std::string logged;
    } cases[] = {
        {"file 0600", 0600, true, ", user ann, password from file "},
        {"environment", 0, true, ", user ann, password from TARNFOLD_PROXY_PASSWORD"},
        {"file 0644", 0644, false, "the proxy password file "},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Installation at;
        const Published p = Publish(at);
        auto server = StartServer(at);
        ASSERT_TRUE(server);
        RefClient client;
        ASSERT_TRUE(client.ok());
        std::string argument = text;
        if (c.fileMode != 0)
        {
            const std::string file = at.home + "/proxy-password";
            WriteFile(file, secret + "\n");
            ASSERT_EQ(::chmod(file.c_str(), static_cast<mode_t>(c.fileMode)), 0);
            argument += ",PasswordFile=" + file;
        }
        // What every local user may read, for as long as the run lasts.
        std::string cmdlines;
        int status = 0;
        // A run whose toolkit could not reach the X server touched nothing:
        // it is started again (at most twice), as RunUpdater does.
        for (int attempt = 0; attempt < 3; ++attempt)
        {
            if (c.fileMode == 0)
                ::setenv("TARNFOLD_PROXY_PASSWORD", secret.c_str(), 1);
            ChildProcess updater = at.StartUpdater({argument});
            ::unsetenv("TARNFOLD_PROXY_PASSWORD");
            const std::string cmdline = "/proc/" + std::to_string(updater.pid()) + "/cmdline";
            WaitUntil(
                [&]
                {
                    cmdlines += ReadFile(cmdline) + "\n";
                    return !Exists(cmdline) || client.Texts().size() >= 4 ||
                           (!c.installs && client.Texts().size() >= 2);
                },
                30s);
            status = updater.Wait(RUN_TIMEOUT);
            if (status != TOOLKIT_FAILED ||
                at.Output().find("the toolkit could not start (DISPLAY=:") == std::string::npos)
                break;
        }
        EXPECT_EQ(status, EXIT_RUN_ENDED) << at.Output() << client.Output();
        EXPECT_EQ(client.Wait(10s), 0);
        EXPECT_NE(cmdlines.find(at.updater), std::string::npos) << cmdlines;
        EXPECT_EQ(cmdlines.find(secret), std::string::npos) << cmdlines;
        const std::string log = at.LogText();
        EXPECT_EQ(log.find(secret), std::string::npos) << log;
        EXPECT_EQ(at.Output().find(secret), std::string::npos);
        EXPECT_NE(log.find(c.logged), std::string::npos) << log;
        const std::vector<std::string> texts = CheckProgressAndStrip(client.Texts(), p.totalSize);
        ASSERT_FALSE(texts.empty());
        if (c.installs)
        {
            EXPECT_EQ(texts.back(), "Request: Install ###");
            ExpectInstalled(at, p);
        }
        else
            EXPECT_EQ(texts.back(), "Error: ServerError ###");
    }
}

TEST_F(UpdaterE2E, SecondUpdaterEndsAtOnceAndAFreshOneStartsAfterAKill)
{
    Installation at;
    Publish(at);
    auto server = StartServer(at);
    ASSERT_TRUE(server);

    auto client = std::make_unique<RefClient>(std::vector<std::string>{"--update-answer", "none"});
    ASSERT_TRUE(client->ok());
    const auto firstStarted = std::chrono::steady_clock::now();
    ChildProcess first = at.StartUpdater();
    // This machine's start-up as it is loaded now: from the start to the
    // log, which an updater opens once it holds the lock.
    ASSERT_TRUE(WaitUntil([&] { return at.HasLog(); }, 30s)) << at.Output();
    const auto startUp = std::chrono::steady_clock::now() - firstStarted;
    // The first one waits for the answer to its update request.
    ASSERT_TRUE(WaitUntil([&] { return client->Texts().size() == 2; }, 15s))
        << at.Output() << client->Output();
    // Both ends of the check are logged (the worker's last line may follow
    // the application's) before the log is taken as the first one's.
    ASSERT_TRUE(WaitUntil(
        [&]
        {
            const std::string text = at.LogText();
            return text.find("task complete: TASK_CHECKVERSION") != std::string::npos &&
                   text.find("Check Version Complete!") != std::string::npos;
        },
        5s));
    const std::string firstLog = at.LogText();

    const std::string secondOutput = at.root / "second-output.txt";
    ChildProcess second = at.StartUpdater({}, secondOutput);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(second.Wait(30s), EXIT_LOCKED);
    // At once: about one start-up to the lock, as the first one's took.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2 * startUp + 2s);
    EXPECT_EQ(ReadFile(secondOutput).find("update init"), std::string::npos);
    EXPECT_EQ(at.LogText(), firstLog) << "the first one's log is left alone";
    EXPECT_TRUE(first.running());
    EXPECT_EQ(client->Texts().size(), 2u) << "the second one never reached the client";

    first.Kill(SIGKILL);
    EXPECT_EQ(first.Wait(5s), -SIGKILL);
    client->Wait(10s);

    client = std::make_unique<RefClient>(std::vector<std::string>{"--update-answer", "no"});
    ASSERT_TRUE(client->ok());
    EXPECT_EQ(at.RunUpdater(), EXIT_RUN_ENDED) << at.Output() << client->Output();
    EXPECT_EQ(client->Texts(), (std::vector<std::string>{"Action: CheckVersion ###", REQUEST}));
    const std::vector<std::string> log = at.LogLines();
    ASSERT_GT(log.size(), LOG_HEADER.size());
    EXPECT_EQ(log[LOG_HEADER.size()], "starting task: TASK_CHECKVERSION");
}

// A listener on the link's port that takes connections and never answers:
// an updater connecting to it waits in the link's handshake (about 3 s).
class StallingListener
{
public:
    StallingListener()
    {
        m_socket = ::socket(AF_INET, SOCK_STREAM, 0);
        const int one = 1;
        ::setsockopt(m_socket, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_port = htons(10102);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_ok = ::bind(m_socket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
               ::listen(m_socket, 4) == 0;
    }
    ~StallingListener() { ::close(m_socket); }
    bool ok() const { return m_ok; }
    // True once a connection waits in the backlog.
    bool Connected() const
    {
        pollfd ready = {m_socket, POLLIN, 0};
        return ::poll(&ready, 1, 0) == 1;
    }

private:
    int m_socket = -1;
    bool m_ok = false;
};

// The lock belongs to the application being updated: an updater of another
// user, even one killed while it held its lock, never blocks this user's
// updater of another bundle (a machine-wide lock made by the first user
// refused every other user until a reboot).
TEST_F(UpdaterE2E, AnotherUsersUpdaterNeverBlocksThisUsersUpdater)
{
    if (::geteuid() != 0 || FindProgram("setpriv").empty())
        GTEST_SKIP() << "needs root and setpriv to run updaters as two users";
    const char* display = std::getenv("XAUTHORITY");
    struct User
    {
        Installation at;
        std::string uid;
        ChildProcess Start(const std::string& authority, const std::vector<std::string>& env)
        {
            Shell("chown -R " + uid + ":" + uid + " '" + at.root.path() + "'");
            std::vector<std::string> argv = {"setpriv",        "--reuid=" + uid, "--regid=" + uid,
                                             "--clear-groups", "/usr/bin/env",   "HOME=" + at.home};
            if (!authority.empty())
                argv.push_back("XAUTHORITY=" + authority);
            argv.insert(argv.end(), env.begin(), env.end());
            argv.push_back(at.updater);
            return ChildProcess(argv, at.outputFile);
        }
    };
    User first{Installation(), "65534"}, second{Installation(), "65533"};
    // The X server's cookie, readable by both users.
    TempDir shared;
    std::string authority;
    if (display != nullptr && *display != '\0')
    {
        authority = shared / "xauthority";
        Shell("chmod 755 '" + shared.path() + "' && cp '" + std::string(display) + "' '" +
              authority + "' && chmod 644 '" + authority + "'");
    }
    // A sanitizer build's suppression files lie in the source tree, which
    // the two users may not reach (a clone in a private folder): they get
    // readable copies.
    Shell("chmod 755 '" + shared.path() + "'");
    std::vector<std::string> env;
    for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"})
    {
        const char* value = std::getenv(name);
        if (value == nullptr)
            continue;
        std::string options = value;
        const std::string key = "suppressions=";
        const size_t at = options.find(key);
        if (at != std::string::npos)
        {
            const size_t from = at + key.size();
            const size_t end = options.find(':', from);
            const std::string file =
                options.substr(from, end == std::string::npos ? end : end - from);
            const std::string copy = shared / (std::string(name) + ".supp");
            Shell("cp '" + file + "' '" + copy + "' && chmod 644 '" + copy + "'");
            options.replace(from, file.size(), copy);
        }
        env.push_back(std::string(name) + "=" + options);
    }

    {
        StallingListener listener;
        ASSERT_TRUE(listener.ok());
        ChildProcess holder = first.Start(authority, env);
        ASSERT_TRUE(WaitUntil([&] { return listener.Connected(); }, 20s)) << first.at.Output();
        holder.Kill(SIGKILL);
        EXPECT_EQ(holder.Wait(5s), -SIGKILL);
    }
    // Nobody listens now: the second user's updater takes its own lock,
    // finds no client and ends with exit 3, not "another updater is running".
    ChildProcess other = second.Start(authority, env);
    EXPECT_EQ(other.Wait(RUN_TIMEOUT), 3) << second.at.Output();
    EXPECT_EQ(second.at.Output().find("another updater is running"), std::string::npos);
    EXPECT_TRUE(second.at.HasLog());
}

TEST_F(UpdaterE2E, MissingUserFolderShowsTheMessageBoxAndWritesNoLog)
{
    if (FindProgram("xdotool").empty())
        GTEST_SKIP() << "xdotool is not installed";
    Installation at(false);
    ChildProcess updater = at.StartUpdater();
    const std::string found = at.root / "window.txt";
    std::string pid = std::to_string(updater.pid());
    // Under a loaded sanitizer stage the toolkit has now and then failed to
    // reach the test's X server (exit 255 before any code of ours ran): such
    // a start is tried once more; the box is what this test is about.
    bool restarted = false;
    // The toolkit's message box: the process's one visible window, a dialog
    // (GTK leaves the default caption off the title bar).
    ASSERT_TRUE(WaitUntil(
        [&]
        {
            if (!restarted && !updater.running() &&
                at.Output().find("the toolkit could not start") != std::string::npos)
            {
                restarted = true;
                updater = at.StartUpdater();
                pid = std::to_string(updater.pid());
            }
            Shell("xdotool search --all --pid " + pid + " --onlyvisible > '" + found +
                  "' 2>/dev/null");
            return !ReadFile(found).empty();
        },
        15s))
        << at.Output();
    const std::string window = Split(ReadFile(found), "\n")[0];
    Shell("xprop -id " + window + " _NET_WM_WINDOW_TYPE > '" + found + "' 2>&1");
    EXPECT_NE(ReadFile(found).find("_NET_WM_WINDOW_TYPE_DIALOG"), std::string::npos)
        << ReadFile(found);
    EXPECT_TRUE(updater.running()) << "the process waits for the box to be closed";
    EXPECT_NE(at.Output().find("Create Folder failed."), std::string::npos) << at.Output();

    // Press the box's default button.
    WaitUntil(
        [&]
        {
            Shell("xdotool windowfocus " + window + " 2>/dev/null; sleep 0.2; xdotool key Return");
            return !updater.running();
        },
        10s);
    EXPECT_EQ(updater.Wait(5s), EXIT_FOLDERS_FAILED) << at.Output();
    EXPECT_FALSE(Exists(at.home + "/Library/Application Support/Tarnfold2"));
    EXPECT_FALSE(at.HasLog());
    EXPECT_EQ(at.Output().find("update init"), std::string::npos);
}
} // namespace

} // namespace tarnfold
