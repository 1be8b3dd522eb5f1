// End to end, for the people who publish and integrate: the settings file
// shipped in the bundle never undoes an install, a working copy cut short
// is repaired, a start by bare name finds the bundle, failures say what
// failed (log lines, one stderr line, --help), the client quits after
// "Update: Now", and the recipe of docs/publishing.md and the client of
// docs/ipc.md work as written (each is taken from the document and run).
#include "E2EFixture.h"

#include <cstdlib>
#include <regex>

#include <climits>
#include <cstring>

namespace tarnfold
{

using namespace tarnfold_e2e;

namespace
{
const std::string REQUEST =
    "Request: Update ###NewVersion2.0.0.0###DescriptionTarnfold 2.0: faster start-up.###";

// The shipped settings of docs/publishing.md: no logo, header or updateinfo.
std::string IncompleteSettingsXml(const std::string& version)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<update-settings>\n"
           "  <updater><runmode>full</runmode></updater>\n"
           "  <application>\n    <name>Tarnfold</name>\n    <version>" +
           version + "</version>\n  </application>\n</update-settings>\n";
}

// An updater run with standard output and standard error kept apart.
struct SeparateRun
{
    int status;
    std::string out;
    std::string err;
};
SeparateRun RunSeparately(Installation& at, const std::string& environment,
                          const std::vector<std::string>& args = {})
{
    std::string command =
        "cd / && timeout 60 env " + environment + " HOME='" + at.home + "' '" + at.updater + "'";
    for (const std::string& arg : args)
        command += " '" + arg + "'";
    const std::string out = at.root / "run-out.txt", err = at.root / "run-err.txt";
    const int status = Shell(command + " > '" + out + "' 2> '" + err + "'");
    return {status, ReadFile(out), ReadFile(err)};
}

class IntegrationE2E : public UpdaterE2E
{
protected:
    // A normal run against the sample update, answered yes and now.
    void InstallTheSampleUpdate(Installation& at, const Published& p)
    {
        RefClient client;
        ASSERT_TRUE(client.ok());
        ASSERT_EQ(at.RunUpdater(), EXIT_RUN_ENDED) << at.Output() << client.Output();
        EXPECT_EQ(client.Wait(10s), 0);
        ExpectInstalled(at, p);
        EXPECT_EQ(at.InstalledVersion(), "2.0.0.0");
    }
    // A further normal run must find nothing new.
    void ExpectNoNewVersion(Installation& at)
    {
        RefClient client;
        ASSERT_TRUE(client.ok());
        EXPECT_EQ(at.RunUpdater(), EXIT_RUN_ENDED) << at.Output() << client.Output();
        EXPECT_EQ(client.Wait(10s), 0);
        EXPECT_EQ(client.Texts(),
                  (std::vector<std::string>{"Action: CheckVersion ###", "CheckUpdate: no ###"}));
        const std::vector<std::string> log = at.LogLines();
        EXPECT_NE(std::find(log.begin(), log.end(), "ERROR: No new version is found"), log.end());
        EXPECT_EQ(std::count(log.begin(), log.end(), "starting task: TASK_DOWNLOAD"), 0);
        EXPECT_EQ(at.InstalledVersion(), "2.0.0.0");
    }
};

// The shipped settings file lacks optional elements; after an install (now,
// or postponed and reinstalled) the next run must not install again.
TEST_F(IntegrationE2E, AnIncompleteShippedSettingsFileNeverUndoesAnInstall)
{
    for (const bool postponed : {false, true})
    {
        SCOPED_TRACE(postponed ? "postponed, then Reinstall" : "installed at once");
        Installation at;
        WriteFile(at.resources + "update/settings.xml", IncompleteSettingsXml("1.0.0.0"));
        const Published p = Publish(at);
        auto server = StartServer(at);
        ASSERT_TRUE(server);
        if (postponed)
        {
            {
                RefClient client({"--install-answer", "dealy"});
                ASSERT_TRUE(client.ok());
                ASSERT_EQ(at.RunUpdater(), EXIT_RUN_ENDED) << at.Output();
            }
            ASSERT_EQ(at.RunUpdater({"Reinstall"}), EXIT_RUN_ENDED) << at.Output();
            ExpectInstalled(at, p);
            EXPECT_EQ(at.InstalledVersion(), "2.0.0.0");
        }
        else
            InstallTheSampleUpdate(at, p);
        for (int run = 0; run < 2; ++run)
            ExpectNoNewVersion(at);
        EXPECT_EQ(ReadFile(at.resources + "update/settings.xml"), IncompleteSettingsXml("1.0.0.0"))
            << "the shipped file is never written";
    }
}

// A working copy cut short is replaced by the shipped one (logged), so the
// new version can be recorded and is not offered again.
TEST_F(IntegrationE2E, ASettingsFileCutShortIsReseededAndTheNewVersionRecorded)
{
    Installation at;
    const std::string whole = Installation::SettingsXml("1.0.0.0");
    Shell("mkdir -p '" + at.tempDir + "'");
    WriteFile(at.updateDir + "settings.xml", whole.substr(0, whole.size() / 2));
    WriteFile(at.updateDir + ".settings.xml.tarnfold-draft", "left by a crash");
    const Published p = Publish(at);
    auto server = StartServer(at);
    ASSERT_TRUE(server);

    InstallTheSampleUpdate(at, p);
    const std::vector<std::string> log = at.LogLines();
    const size_t first = LOG_HEADER.size(); // the first line after the header
    ASSERT_GE(log.size(), first + 2);
    EXPECT_TRUE(std::equal(LOG_HEADER.begin(), LOG_HEADER.end(), log.begin()));
    EXPECT_TRUE(StartsWith(log[first], "settings.xml could not be read: replaced by "))
        << log[first];
    EXPECT_NE(log[first].find("/Contents/MacOS/../Resources/update/settings.xml"),
              std::string::npos)
        << log[first];
    EXPECT_EQ(log[first + 1], "starting task: TASK_CHECKVERSION");
    EXPECT_FALSE(Exists(at.updateDir + ".settings.xml.tarnfold-draft"));
    ExpectNoNewVersion(at);
}

// Started through PATH by its bare name, argv[0] has no folder: the
// bundle's folders come from the running executable's real path.
TEST_F(IntegrationE2E, AStartByBareNameFindsItsBundle)
{
    Installation at;
    const Published p = Publish(at);
    auto server = StartServer(at);
    ASSERT_TRUE(server);
    const char* path = std::getenv("PATH");
    auto runByName = [&](const std::vector<std::string>& answers)
    {
        RefClient client(answers);
        EXPECT_TRUE(client.ok());
        ChildProcess updater({"/usr/bin/env", "HOME=" + at.home,
                              "PATH=" + at.macos + ":" + (path ? path : "/usr/bin:/bin"),
                              "updater"},
                             at.outputFile);
        EXPECT_EQ(updater.Wait(RUN_TIMEOUT), EXIT_RUN_ENDED) << at.Output() << client.Output();
        client.Wait(10s);
        return client.Texts();
    };

    // Refused first: the settings were seeded from this bundle (a wrong
    // bundle folder would leave them unseeded), and nothing is installed.
    runByName({"--update-answer", "no"});
    ASSERT_EQ(at.InstalledVersion(), "1.0.0.0") << at.Output();

    const std::vector<std::string> texts = runByName({});
    EXPECT_EQ(CheckProgressAndStrip(texts, p.totalSize).back(), "Request: Install ###");
    ExpectInstalled(at, p);
    EXPECT_EQ(at.InstalledVersion(), "2.0.0.0");
    EXPECT_EQ(WaitForRestart(at), "2.0.0.0\n");
    std::string real(PATH_MAX, '\0');
    ASSERT_NE(realpath(at.macos.c_str(), real.data()), nullptr);
    real.resize(std::strlen(real.c_str()));
    const std::vector<std::string> log = at.LogLines();
    EXPECT_NE(std::find(log.begin(), log.end(), "Run application (" + real + "/Tarnfold)"),
              log.end());
}

// "update init", "total: ... now: ...", "exit download thread" and the
// link library's "connected to server" each end with a line end, so that
// on a terminal (standard output and error together) none runs into the
// next.
TEST_F(IntegrationE2E, DiagnosticLinesEndWithANewline)
{
    Installation at;
    Publish(at);
    auto server = StartServer(at);
    ASSERT_TRUE(server);
    RefClient client;
    ASSERT_TRUE(client.ok());
    EXPECT_EQ(at.RunUpdater(), EXIT_RUN_ENDED) << at.Output();
    const std::string output = at.Output(); // both streams, as on a terminal
    static const std::regex total("total: \\d+ now: \\d+\r?\n");
    EXPECT_TRUE(std::regex_search(output, total)) << output;
    const char* const texts[] = {"connected to server", "update init",
                                 "total: ", "exit download thread", "exit Install thread"};
    for (const char* text : texts)
    {
        SCOPED_TRACE(text);
        bool seen = false;
        for (const std::string& line : Split(output, "\n"))
        {
            if (line.find(text) == std::string::npos)
                continue;
            seen = true;
            EXPECT_TRUE(StartsWith(line, text)) << "runs together: " << line;
            for (const char* other : texts)
                EXPECT_TRUE(other == text || line.find(other) == std::string::npos)
                    << "runs together: " << line;
        }
        EXPECT_TRUE(seen) << output;
    }
}

// A failed request is logged with its URL and the status, after the lines
// the run always logged.
TEST_F(IntegrationE2E, FailedRequestsAreLoggedWithTheirUrlAndStatus)
{
    const std::string server = "http://127.0.0.1:" + std::to_string(SERVER_PORT);
    struct Case
    {
        const char* name;
        bool manifestThere;
        std::vector<std::string> tail;
    } cases[] = {
        {"the manifest is missing",
         false,
         {"download updatefile.xml failed!",
          "request failed: " + server + MANIFEST_PATH + " (HTTP 404 Not Found)",
          "ERROR: server error"}},
        {"an update file is missing",
         true,
         {"get download file size",
          "size probe failed: " + server + "/files/readme.txt (HTTP 404 Not Found)",
          "begin downlading", "request failed: " + server + "/files/data.bin (HTTP 404 Not Found)",
          "ERROR: file not found"}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Installation at;
        SampleUpdate update;
        update.closeMode = "false";
        Publish(at, update);
        if (!c.manifestThere)
            Shell("rm '" + at.www + MANIFEST_PATH + "'");
        Shell("rm '" + at.www + "/files/readme.txt'");
        auto nginx = StartServer(at, "location = /files/data.bin { if ($request_method = GET) "
                                     "{ return 404; } }");
        ASSERT_TRUE(nginx);
        RefClient client;
        ASSERT_TRUE(client.ok());
        EXPECT_EQ(at.RunUpdater(), EXIT_RUN_ENDED) << at.Output() << client.Output();
        std::vector<std::string> log = at.LogLines();
        log.erase(std::remove(log.begin(), log.end(), "Check Version Complete!"), log.end());
        ASSERT_GE(log.size(), c.tail.size());
        EXPECT_EQ(std::vector<std::string>(log.end() - c.tail.size(), log.end()), c.tail);
        ExpectNothingInstalled(at);
    }
}

// No client application on the link: exit 3, one line on stderr, and this
// run's own log says so; an earlier run's log does not survive.
TEST_F(IntegrationE2E, NoClientEndsWithExit3AndALogOfItsOwn)
{
    Installation at;
    Shell("mkdir -p '" + at.tempDir + "'");
    WriteFile(at.tempDir + "update.txt", "\r\nUPDATER LOG FILE\r\nan earlier run");
    const SeparateRun run = RunSeparately(at, "");
    EXPECT_EQ(run.status, 3) << run.out << run.err;
    const std::string line = "no client application took the link on 127.0.0.1:10102 (nothing "
                             "listens, or its accept failed)";
    // The link library may say more before; ours is the one line that ends it.
    const std::vector<std::string> errors = Split(run.err, "\n");
    ASSERT_GE(errors.size(), 2u) << run.err;
    EXPECT_EQ(errors[errors.size() - 2], "updater: " + line + " (exit 3)");
    EXPECT_EQ(errors.back(), "");
    EXPECT_EQ(std::count_if(errors.begin(), errors.end(),
                            [](const std::string& e) { return StartsWith(e, "updater:"); }),
              1);
    EXPECT_EQ(at.LogLines(), WithHeader({line}));
}

// No X display: exit 255 and one line on stderr saying that no log was
// written; the log there (an earlier run's, or a running updater's) is
// left alone.
TEST_F(IntegrationE2E, NoDisplayEndsWith255AndSaysThatNoLogWasWritten)
{
    Installation at;
    Shell("mkdir -p '" + at.tempDir + "'");
    const std::string earlier = "\r\nUPDATER LOG FILE\r\nan earlier run";
    WriteFile(at.tempDir + "update.txt", earlier);
    RefClient client;
    ASSERT_TRUE(client.ok());
    const SeparateRun run = RunSeparately(at, "-u DISPLAY");
    EXPECT_EQ(run.status, 255) << run.out << run.err;
    const std::vector<std::string> lines = Split(run.err, "\n");
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[lines.size() - 2],
              "updater: the toolkit could not start (DISPLAY=unset) (exit 255); no log was "
              "written, update.txt is an earlier run's")
        << run.err;
    EXPECT_EQ(lines.back(), "");
    EXPECT_EQ(at.LogText(), earlier);
    EXPECT_TRUE(client.Texts().empty());
}

// --help and -h print the usage (every exit status among it) and --version
// the build settings; each exits 0 without a display, without folders, the
// lock or the link.
TEST_F(IntegrationE2E, HelpPrintsTheUsageAndTouchesNothing)
{
    Installation at;
    RefClient client;
    ASSERT_TRUE(client.ok());
    for (const char* help : {"--help", "-h"})
    {
        SCOPED_TRACE(help);
        const SeparateRun run = RunSeparately(at, "-u DISPLAY", {help});
        EXPECT_EQ(run.status, 0) << run.out << run.err;
        EXPECT_TRUE(StartsWith(run.out, "Usage: updater [Reinstall | PROXY-TEXT]\n")) << run.out;
        EXPECT_NE(run.out.find("4 a Reinstall run"), std::string::npos) << run.out;
        EXPECT_NE(run.out.find("--version"), std::string::npos) << run.out;
        EXPECT_EQ(run.err, "");
    }
    const SeparateRun version = RunSeparately(at, "-u DISPLAY", {"--version"});
    EXPECT_EQ(version.status, 0) << version.out << version.err;
    for (const char* line : {"Tarnfold updater\n", "  update server: http://127.0.0.1:8080\n",
                             "  publisher keys: none (signatures are not checked)\n"})
        EXPECT_NE(version.out.find(line), std::string::npos) << version.out;
    EXPECT_EQ(version.err, "");
    EXPECT_FALSE(Exists(at.updateDir)) << "no folder was created";
    EXPECT_TRUE(client.Texts().empty());
    EXPECT_EQ(client.Output().find("closed"), std::string::npos) << "nothing connected";
}

// The reference client quits right after "Update: Now", as a client whose
// files the update replaces must; the updater installs and restarts it.
TEST_F(IntegrationE2E, AClientThatQuitsAfterNowIsUpdatedAndStartedAgain)
{
    Installation at;
    const Published p = Publish(at);
    auto server = StartServer(at);
    ASSERT_TRUE(server);
    RefClient client({"--quit-after-now"});
    ASSERT_TRUE(client.ok());
    ChildProcess updater = at.StartUpdater();
    EXPECT_EQ(client.Wait(RUN_TIMEOUT), 0) << client.Output();
    EXPECT_NE(client.Output().find("-> Update: Now"), std::string::npos) << client.Output();
    EXPECT_NE(client.Output().find("(quitting"), std::string::npos) << client.Output();
    EXPECT_EQ(updater.Wait(RUN_TIMEOUT), EXIT_RUN_ENDED) << at.Output();
    EXPECT_EQ(CheckProgressAndStrip(client.Texts(), p.totalSize).back(), "Request: Install ###");
    ExpectInstalled(at, p);
    EXPECT_EQ(at.InstalledVersion(), "2.0.0.0");
    EXPECT_EQ(WaitForRestart(at), "2.0.0.0\n");
}

// Builds the complete client of docs/ipc.md in at's folder, with the flags
// the page gives; empty when it built, else why not.
std::string BuildMinimalClient(const Installation& at)
{
    const std::string code = CodeBlock("docs/ipc.md", "minimal-client");
    if (code.empty())
        return "no minimal-client block in docs/ipc.md";
    WriteFile(at.root / "minimal-client.cpp", code);
    if (Shell("cd '" + at.root.path() +
              "' && g++ -std=c++17 -o minimal-client minimal-client.cpp "
              "$(pkg-config --cflags --libs ACE) -pthread > build.txt 2>&1") != 0)
        return "the client did not build: " + ReadFile(at.root / "build.txt");
    return "";
}

// The complete client of docs/ipc.md, built with the flags the page gives,
// serves a whole update.
TEST_F(IntegrationE2E, TheMinimalClientOfTheLinkDocumentServesAnUpdate)
{
    Installation at;
    const Published p = Publish(at);
    const std::string built = BuildMinimalClient(at);
    ASSERT_TRUE(built.empty()) << built;
    auto server = StartServer(at);
    ASSERT_TRUE(server);

    ChildProcess client({at.root / "minimal-client"}, at.root / "client.txt");
    ASSERT_TRUE(WaitUntil(
        [&] { return ReadFile(at.root / "client.txt").find("listening") != std::string::npos; },
        10s));
    EXPECT_EQ(at.RunUpdater(), EXIT_RUN_ENDED) << at.Output();
    EXPECT_EQ(client.Wait(10s), 0) << ReadFile(at.root / "client.txt");
    EXPECT_NE(ReadFile(at.root / "client.txt").find("updater: Request: Install ###"),
              std::string::npos);
    ExpectInstalled(at, p);
    EXPECT_EQ(at.InstalledVersion(), "2.0.0.0");
    EXPECT_EQ(WaitForRestart(at), "2.0.0.0\n");
}

// The same client, unchanged, against a release that carries release terms
// (critical, a major upgrade, a channel) and is preceded by an
// Info: NotSupported text: it ignores what it does not know and updates.
TEST_F(IntegrationE2E, TheMinimalClientOfTheLinkDocumentIgnoresTheReleaseFields)
{
    Installation at;
    const Published p = Publish(at);
    std::string beta = ReadFile(at.www + MANIFEST_PATH);
    beta.replace(beta.find("<general>"), 9,
                 "<general><channel>beta</channel><forceupdate>true</forceupdate>"
                 "<majorfrom>3.0.0.0</majorfrom>");
    WriteFile(at.www + "/Tarnfold2.0/configupdate/Mac/updatefile-beta.xml", beta);
    // The default channel's newer release needs a system no install has.
    WriteFile(at.www + MANIFEST_PATH,
              "<?xml version=\"1.0\"?><update-info><general><version>3.0.0.0</version>"
              "<requires os=\"plan9\"/></general></update-info>");
    const std::string built = BuildMinimalClient(at);
    ASSERT_TRUE(built.empty()) << built;
    auto server = StartServer(at);
    ASSERT_TRUE(server);

    ChildProcess client({at.root / "minimal-client"}, at.root / "client.txt");
    ASSERT_TRUE(WaitUntil(
        [&] { return ReadFile(at.root / "client.txt").find("listening") != std::string::npos; },
        10s));
    EXPECT_EQ(at.RunUpdater({"--channels=beta"}), EXIT_RUN_ENDED) << at.Output();
    EXPECT_EQ(client.Wait(10s), 0) << ReadFile(at.root / "client.txt");
    const std::string said = ReadFile(at.root / "client.txt");
    EXPECT_NE(said.find("Info: NotSupported ###NewVersion3.0.0.0###"), std::string::npos) << said;
    EXPECT_NE(said.find("###Critical1###MajorUpgrade1###Channelbeta###"), std::string::npos)
        << said;
    EXPECT_NE(said.find("updater: Request: Install ###"), std::string::npos);
    ExpectInstalled(at, p);
    EXPECT_EQ(at.InstalledVersion(), "2.0.0.0");
    EXPECT_EQ(WaitForRestart(at), "2.0.0.0\n");
}

// The try-it recipe of docs/publishing.md, taken from the document and run
// as a user would, without a display (it brings its own Xvfb): http, then
// https with a private CA, a key and a second build, signed and with patches.
TEST_F(IntegrationE2E, TheTryItRecipeOfThePublishingGuideWorks)
{
    const std::string recipe = CodeBlock("docs/publishing.md", "try-it");
    ASSERT_FALSE(recipe.empty()) << "no try-it block in docs/publishing.md";
    TempDir dir;
    WriteFile(dir / "recipe.sh", recipe);
    // The test's own build, and a folder that stays between runs so that
    // the second build is incremental (the CA's path is compiled in). The
    // test command hands the sanitizer builds' runs the main build's folder
    // (TARNFOLD_TRY_IT_DIR), so only its first run builds the second updater.
    const char* shared = std::getenv("TARNFOLD_TRY_IT_DIR");
    const std::string keep = shared && *shared ? shared : BinaryDir() + "/try-it";
    const std::string try_ = keep + "/run";
    const std::string output = dir / "output.txt";
    const int status =
        Shell("cd '" + SourceDir() + "' && env -u DISPLAY BUILD='" + BinaryDir() + "' TRY='" +
              try_ + "' HTTPS_BUILD='" + keep + "/build-https" + "' timeout 1500 bash '" +
              (dir / "recipe.sh") + "' > '" + output + "' 2>&1 < /dev/null");
    // Whatever happened, nothing of the recipe may keep running.
    Shell("kill $(cat '" + try_ + "/nginx/nginx.pid' 2>/dev/null) 2>/dev/null");
    const std::string text = ReadFile(output);
    EXPECT_EQ(status, 0) << text;
    for (const std::string expected :
         {"=== over http", "=== over https", "recorded: 2.0.0.0", "restarted: Tarnfold 2.0",
          "signature: verified", "data.txt: patched", "ok       signature by key", "=== all good"})
        EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
    // Both rounds installed, both verified without a problem.
    EXPECT_EQ(Split(text, "old.dat: deleted").size(), 3u) << text;
    EXPECT_EQ(Split(text, "no problems").size(), 3u) << text;
}
} // namespace

} // namespace tarnfold
