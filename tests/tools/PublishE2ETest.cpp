// A release published with the manifest builder, checked with its verify
// mode, served by nginx on the updater's compiled-in host and installed by
// the real updater with the reference client answering "yes" and "now".
#include "Servers.h"
#include "TestSupport.h"
#include "ToolTestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <thread>

namespace tarnfold
{

using namespace tarnfold_test;
using namespace std::chrono_literals;

namespace
{
// Publishes updates with the manifest tool, serves the output folder through nginx on the port the
// updater expects, and lets the real updater install them while the reference client answers its
// update and install questions. Each test lays out a temporary home and app bundle and writes a
// settings file naming the installed version. It waits until the fixed ports are free, then starts
// the server, the client and the updater in that order. Last, it compares the bundle's files,
// executable bits and stored version with the newest release.
constexpr int SERVER_PORT = 8080; // the updater's compiled-in update host
// build writes the manifest below the web root at this path, and verify and the updater fetch it
// under the same path from the server.
const std::string MANIFEST_PATH = "/Tarnfold2.0/configupdate/Mac/updatefile.xml";

// Produces the settings the updater reads from the bundle's Resources/update folder; only the
// version changes between installs, and it tells the updater which release is in place.
std::string Settings(const std::string& version)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<update-settings>\n"
           "  <updater><runmode>full</runmode></updater>\n"
           "  <application><name>Tarnfold</name><version>" +
           version + "</version></application>\n</update-settings>\n";
}

// The fixed ports are shared with the other end-to-end tests; ctest keeps
// them apart within one run, but another run on the same machine may hold
// them for a while.
bool WaitUntilFree(int port)
{
    // 600 rounds of a 10 ms probe plus a 200 ms pause give up after roughly two minutes; a probe
    // that finds no listener counts as free.
    for (int i = 0; i < 600; ++i)
    {
        if (!WaitForPort(port, 10ms))
            return true;
        std::this_thread::sleep_for(200ms);
    }
    return false;
}

// Checks only the owner's execute bit; a missing file gives false because stat fails.
bool IsExecutable(const std::string& path)
{
    struct stat st = {};
    return stat(path.c_str(), &st) == 0 && (st.st_mode & S_IXUSR) != 0;
}

TEST(PublishE2E, ABuiltReleaseIsVerifiedAndInstalledByTheUpdater)
{
    // The updater needs an X display, so without DISPLAY the test is skipped instead of failing.
    if (!std::getenv("DISPLAY"))
        GTEST_SKIP() << "the updater is a GUI application: run under an X display (xvfb-run)";
    TempDir root;
    const std::string home = root / "home";
    const std::string macos = root / "Client.app/Contents/MacOS/";
    const std::string www = root / "www";

    // The publisher's two releases.
    const std::string v1 = root / "release-1.0", v2 = www + "/release/2.0.0.0";
    // Release 2.0 is written straight into the web root, so its files can be downloaded under
    // release/2.0.0.0. Release 1.0 stays outside and is only the old side of the comparison.
    AddReleaseFile(v1, "Tarnfold", "#!/bin/sh\necho 1.0\n", true);
    AddReleaseFile(v1, "same.txt", "unchanged");
    AddReleaseFile(v1, "old.dat", "obsolete");
    AddReleaseFile(v2, "Tarnfold", "#!/bin/sh\necho 2.0\n", true);
    AddReleaseFile(v2, "same.txt", "unchanged");
    // A 200 KiB file in a subfolder, with a space and an ampersand in its path, must arrive in the
    // bundle byte for byte.
    AddReleaseFile(v2, "plug ins/new & shiny.dat", std::string(200 * 1024, 'n'));

    // The user's installation of 1.0, with the updater in the bundle.
    Shell("mkdir -p '" + home + "/Library/Application Support/Tarnfold2' '" + macos +
          "../Resources/update'");
    // -p keeps the executable bit of the 1.0 Tarnfold, so the bundle starts like a real install.
    Shell("cp -p '" + v1 + "'/* '" + macos + "'");
    Shell("cp '" + BinaryDir() + "/src/app/updater' '" + macos + "updater'");
    WriteFile(macos + "../Resources/update/settings.xml", Settings("1.0.0.0"));

    // The base URL names the same folder that holds release 2.0 in the web root, so each listed
    // file is fetched from this local server.
    const std::string base = "http://127.0.0.1:" + std::to_string(SERVER_PORT) + "/release/2.0.0.0";
    ToolRun run =
        RunTool({"build", "--new", v2, "--old", v1, "--version", "2.0.0.0", "--introduction",
                 "Shiny plug-ins.", "--base-url", base, "--output", www + MANIFEST_PATH});
    ASSERT_EQ(run.status, 0) << run.output;
    // Worked count: Tarnfold changed and the plug-in file is new (2), old.dat exists only in 1.0
    // (1), same.txt is identical (1).
    EXPECT_NE(run.output.find("2 new or changed, 1 deleted, 1 unchanged"), std::string::npos)
        << run.output;

    ASSERT_TRUE(WaitUntilFree(SERVER_PORT) && WaitUntilFree(10102));
    NginxServer server({www, "", "", ""}, {SERVER_PORT});
    ASSERT_TRUE(server.ok()) << server.errorLog();
    // verify reads the published manifest back over HTTP from the running server, not from disk.
    run = RunTool({"verify", "http://127.0.0.1:8080" + MANIFEST_PATH});
    ASSERT_EQ(run.status, 0) << run.output;

    TempDir clientDir;
    ChildProcess client({BinaryDir() + "/tools/refclient/refclient", "--log",
                         clientDir / "texts.txt", "--ready-file", clientDir / "ready", "--mmap-dir",
                         clientDir / "mmap", "--accept-timeout", "60", "--update-answer", "yes",
                         "--install-answer", "now"},
                        clientDir / "output.txt");
    // Waiting ends early if the client exits before writing its ready file, so the assert below
    // shows the client's output instead of a bare timeout.
    WaitUntil([&] { return Exists(clientDir / "ready") || !client.running(); }, 10s);
    ASSERT_TRUE(Exists(clientDir / "ready")) << ReadFile(clientDir / "output.txt");

    // HOME is set through env so the updater keeps its settings and temp log under the test's own
    // home.
    ChildProcess updater({"/usr/bin/env", "HOME=" + home, macos + "updater"},
                         root / "updater-output.txt");
    EXPECT_EQ(updater.Wait(60s), 0) << ReadFile(root / "updater-output.txt");
    // The client is waited on only after the updater has ended.
    EXPECT_EQ(client.Wait(10s), 0) << ReadFile(clientDir / "output.txt");

    const std::string texts = ReadFile(clientDir / "texts.txt");
    EXPECT_NE(texts.find("Request: Update ###NewVersion2.0.0.0###DescriptionShiny plug-ins.###"),
              std::string::npos)
        << texts;
    // The updater's log is read once and attached to the checks below, to show what it did when
    // one fails.
    const std::string log =
        ReadFile(home + "/Library/Application Support/Tarnfold2/update/temp/update.txt");
    EXPECT_EQ(ReadFile(macos + "Tarnfold"), "#!/bin/sh\necho 2.0\n") << log;
    // The new Tarnfold must keep its executable bit after it replaces the old file.
    EXPECT_TRUE(IsExecutable(macos + "Tarnfold"));
    EXPECT_EQ(ReadFile(macos + "plug ins/new & shiny.dat"), std::string(200 * 1024, 'n')) << log;
    EXPECT_FALSE(Exists(macos + "old.dat")) << log;
    EXPECT_EQ(ReadFile(macos + "same.txt"), "unchanged");
    // The updater records the new version in the settings under the home folder, not in the
    // bundle's copy.
    EXPECT_NE(ReadFile(home + "/Library/Application Support/Tarnfold2/update/settings.xml")
                  .find("<version>2.0.0.0</version>"),
              std::string::npos);
}
// Every regular file below folder (relative path -> contents, with "+x"
// appended to the path of an executable one), leaving out the names given.
std::map<std::string, std::string> TreeOf(const std::string& folder,
                                          const std::vector<std::string>& leaveOut = {})
{
    // Maps each relative path to its contents. The key gets " +x" when the owner may execute the
    // file, so a lost executable bit breaks equality just as changed contents do.
    std::map<std::string, std::string> tree;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
    {
        if (!entry.is_regular_file())
            continue;
        const std::string relative = std::filesystem::relative(entry.path(), folder).string();
        // leaveOut is matched against the whole relative path, for example "updater" at the top of
        // the bundle.
        if (std::find(leaveOut.begin(), leaveOut.end(), relative) != leaveOut.end())
            continue;
        tree[relative + (IsExecutable(entry.path().string()) ? " +x" : "")] =
            ReadFile(entry.path().string());
    }
    return tree;
}

// Three releases built with the tool; the third lists the first two as
// older releases. An install of either, updated straight to the third,
// ends with exactly the third's files; what is already in place is neither
// downloaded nor copied.
TEST(PublishE2E, AnUpdateFromAnyOlderReleaseEndsWithExactlyTheNewFiles)
{
    if (!std::getenv("DISPLAY"))
        GTEST_SKIP() << "the updater is a GUI application: run under an X display (xvfb-run)";
    TempDir root;
    const std::string www = root / "www";
    const std::string r1 = root / "release-1.0", r2 = root / "release-2.0",
                      r3 = www + "/release/3.0.0.0";
    AddReleaseFile(r1, "Tarnfold", "#!/bin/sh\necho 1.0\n", true);
    AddReleaseFile(r1, "help.txt", "help of 1.0");
    AddReleaseFile(r1, "gone-in-2.dat", "only 1.0 has this");
    AddReleaseFile(r1, "same.txt", "the same in every release");
    AddReleaseFile(r2, "Tarnfold", "#!/bin/sh\necho 2.0\n", true);
    AddReleaseFile(r2, "help.txt", "help of 2.0 and 3.0");
    AddReleaseFile(r2, "assets/new-in-2.dat", std::string(64 * 1024, 'a'));
    AddReleaseFile(r2, "gone-in-3.dat", "only 2.0 has this");
    AddReleaseFile(r2, "same.txt", "the same in every release");
    AddReleaseFile(r3, "Tarnfold", "#!/bin/sh\necho 3.0\n", true);
    AddReleaseFile(r3, "help.txt", "help of 2.0 and 3.0");
    AddReleaseFile(r3, "assets/new-in-2.dat", std::string(64 * 1024, 'a'));
    AddReleaseFile(r3, "assets/new-in-3.dat", "3.0's own");
    AddReleaseFile(r3, "same.txt", "the same in every release");

    const std::string base = "http://127.0.0.1:" + std::to_string(SERVER_PORT) + "/release/3.0.0.0";
    const ToolRun built = RunTool({"build", "--new", r3, "--old", r2, "--old", r1, "--version",
                                   "3.0.0.0", "--base-url", base, "--output", www + MANIFEST_PATH});
    ASSERT_EQ(built.status, 0) << built.output;
    // Worked count for 3.0 against both older releases: Tarnfold, help.txt, new-in-2.dat and
    // new-in-3.dat are new or changed against at least one (4), gone-in-2 and gone-in-3 are
    // dropped (2), only same.txt is identical in all (1), and 3.0 has 5 files.
    EXPECT_NE(built.output.find("4 new or changed, 2 deleted, 1 unchanged (5 files listed)"),
              std::string::npos)
        << built.output;
    // The expected tree comes from release 3.0 itself, including " +x" on its Tarnfold.
    const std::map<std::string, std::string> want = TreeOf(r3);

    ASSERT_TRUE(WaitUntilFree(SERVER_PORT) && WaitUntilFree(10102));
    NginxServer server({www, "", "", ""}, {SERVER_PORT});
    ASSERT_TRUE(server.ok()) << server.errorLog();

    struct Case
    {
        std::string installed; // release folder
        std::string version;
        // Names the updater's log must report as matched in size and SHA-256, and that must not
        // appear among this case's GET requests.
        std::vector<std::string> inPlace; // files neither fetched nor copied
    };
    // From 1.0 only same.txt matches 3.0. From 2.0, help.txt and assets/new-in-2.dat match byte
    // for byte as well.
    const Case cases[] = {
        {r1, "1.0.0.0", {"same.txt"}},
        {r2, "2.0.0.0", {"assets/new-in-2.dat", "help.txt", "same.txt"}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE("from " + c.version);
        TempDir run;
        const std::string home = run / "home";
        const std::string macos = run / "Client.app/Contents/MacOS/";
        Shell("mkdir -p '" + home + "/Library/Application Support/Tarnfold2' '" + macos +
              "../Resources/update'");
        // Copying the folder's "." copies all of its contents, including the assets subfolder; -p
        // keeps modes.
        Shell("cp -pr '" + c.installed + "'/. '" + macos + "'");
        Shell("cp '" + BinaryDir() + "/src/app/updater' '" + macos + "updater'");
        WriteFile(macos + "../Resources/update/settings.xml", Settings(c.version));

        // One server serves both cases, so the request count taken here limits the check to this
        // case's requests.
        const size_t served = server.Requests().size();
        TempDir clientDir;
        ChildProcess client({BinaryDir() + "/tools/refclient/refclient", "--log",
                             clientDir / "texts.txt", "--ready-file", clientDir / "ready",
                             "--mmap-dir", clientDir / "mmap", "--accept-timeout", "60",
                             "--update-answer", "yes", "--install-answer", "now"},
                            clientDir / "output.txt");
        WaitUntil([&] { return Exists(clientDir / "ready") || !client.running(); }, 10s);
        ASSERT_TRUE(Exists(clientDir / "ready")) << ReadFile(clientDir / "output.txt");
        ChildProcess updater({"/usr/bin/env", "HOME=" + home, macos + "updater"},
                             run / "updater-output.txt");
        EXPECT_EQ(updater.Wait(60s), 0) << ReadFile(run / "updater-output.txt");
        EXPECT_EQ(client.Wait(10s), 0) << ReadFile(clientDir / "output.txt");

        const std::string log =
            ReadFile(home + "/Library/Application Support/Tarnfold2/update/temp/update.txt");
        // The updater binary is in the bundle but in no release, so it is left out of the
        // comparison.
        EXPECT_EQ(TreeOf(macos, {"updater"}), want) << log;
        EXPECT_NE(ReadFile(home + "/Library/Application Support/Tarnfold2/update/settings.xml")
                      .find("<version>3.0.0.0</version>"),
                  std::string::npos)
            << log;
        std::string fetched;
        const std::vector<NginxServer::Request> requests = server.Requests();
        // Each request line ends with the path, a space and the protocol, and these lines are
        // joined for searching.
        for (size_t i = served; i < requests.size(); ++i)
            fetched += requests[i].line + "\n";
        // Tarnfold differs from every older release, so each case must fetch it; the trailing
        // space stops a longer path with the same start from matching.
        EXPECT_NE(fetched.find("GET /release/3.0.0.0/Tarnfold "), std::string::npos) << fetched;
        for (const std::string& name : c.inPlace)
        {
            EXPECT_NE(
                log.find("already in place, not downloaded: " + name + " (size and SHA-256 match)"),
                std::string::npos)
                << name << "\n"
                << log;
            // A name that was already in place must not have been requested from the server at
            // all.
            EXPECT_EQ(fetched.find("GET /release/3.0.0.0/" + name + " "), std::string::npos)
                << fetched;
            // A matched file must also not be copied in again; the log must say so.
            EXPECT_NE(log.find("already in place, not copied: " + name), std::string::npos) << log;
        }
    }
}
} // namespace

} // namespace tarnfold
