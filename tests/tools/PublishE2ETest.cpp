// A release published with the manifest builder, checked with its verify
// mode, served by nginx on the updater's compiled-in host and installed by
// the real updater with the reference client answering "yes" and "now".
#include "Servers.h"
#include "TestSupport.h"
#include "ToolTestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <thread>

namespace tarnfold
{

using namespace tarnfold_test;
using namespace std::chrono_literals;

namespace
{
constexpr int SERVER_PORT = 8080; // the updater's compiled-in update host
const std::string MANIFEST_PATH = "/Tarnfold2.0/configupdate/Mac/updatefile.xml";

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
    for (int i = 0; i < 600; ++i)
    {
        if (!WaitForPort(port, 10ms))
            return true;
        std::this_thread::sleep_for(200ms);
    }
    return false;
}

bool IsExecutable(const std::string& path)
{
    struct stat st = {};
    return stat(path.c_str(), &st) == 0 && (st.st_mode & S_IXUSR) != 0;
}

TEST(PublishE2E, ABuiltReleaseIsVerifiedAndInstalledByTheUpdater)
{
    if (!std::getenv("DISPLAY"))
        GTEST_SKIP() << "the updater is a GUI application: run under an X display (xvfb-run)";
    TempDir root;
    const std::string home = root / "home";
    const std::string macos = root / "Client.app/Contents/MacOS/";
    const std::string www = root / "www";

    // The publisher's two releases.
    const std::string v1 = root / "release-1.0", v2 = www + "/release/2.0.0.0";
    AddReleaseFile(v1, "Tarnfold", "#!/bin/sh\necho 1.0\n", true);
    AddReleaseFile(v1, "same.txt", "unchanged");
    AddReleaseFile(v1, "old.dat", "obsolete");
    AddReleaseFile(v2, "Tarnfold", "#!/bin/sh\necho 2.0\n", true);
    AddReleaseFile(v2, "same.txt", "unchanged");
    AddReleaseFile(v2, "plug ins/new & shiny.dat", std::string(200 * 1024, 'n'));

    // The user's installation of 1.0, with the updater in the bundle.
    Shell("mkdir -p '" + home + "/Library/Application Support/Tarnfold2' '" + macos +
          "../Resources/update'");
    Shell("cp -p '" + v1 + "'/* '" + macos + "'");
    Shell("cp '" + BinaryDir() + "/src/app/updater' '" + macos + "updater'");
    WriteFile(macos + "../Resources/update/settings.xml", Settings("1.0.0.0"));

    const std::string base = "http://127.0.0.1:" + std::to_string(SERVER_PORT) + "/release/2.0.0.0";
    ToolRun run =
        RunTool({"build", "--new", v2, "--old", v1, "--version", "2.0.0.0", "--introduction",
                 "Shiny plug-ins.", "--base-url", base, "--output", www + MANIFEST_PATH});
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("2 new or changed, 1 deleted, 1 unchanged"), std::string::npos)
        << run.output;

    ASSERT_TRUE(WaitUntilFree(SERVER_PORT) && WaitUntilFree(10102));
    NginxServer server({www, "", "", ""}, {SERVER_PORT});
    ASSERT_TRUE(server.ok()) << server.errorLog();
    run = RunTool({"verify", "http://127.0.0.1:8080" + MANIFEST_PATH});
    ASSERT_EQ(run.status, 0) << run.output;

    TempDir clientDir;
    ChildProcess client({BinaryDir() + "/tools/refclient/refclient", "--log",
                         clientDir / "texts.txt", "--ready-file", clientDir / "ready", "--mmap-dir",
                         clientDir / "mmap", "--accept-timeout", "60", "--update-answer", "yes",
                         "--install-answer", "now"},
                        clientDir / "output.txt");
    WaitUntil([&] { return Exists(clientDir / "ready") || !client.running(); }, 10s);
    ASSERT_TRUE(Exists(clientDir / "ready")) << ReadFile(clientDir / "output.txt");

    ChildProcess updater({"/usr/bin/env", "HOME=" + home, macos + "updater"},
                         root / "updater-output.txt");
    EXPECT_EQ(updater.Wait(60s), 0) << ReadFile(root / "updater-output.txt");
    EXPECT_EQ(client.Wait(10s), 0) << ReadFile(clientDir / "output.txt");

    const std::string texts = ReadFile(clientDir / "texts.txt");
    EXPECT_NE(texts.find("Request: Update ###NewVersion2.0.0.0###DescriptionShiny plug-ins.###"),
              std::string::npos)
        << texts;
    const std::string log =
        ReadFile(home + "/Library/Application Support/Tarnfold2/update/temp/update.txt");
    EXPECT_EQ(ReadFile(macos + "Tarnfold"), "#!/bin/sh\necho 2.0\n") << log;
    EXPECT_TRUE(IsExecutable(macos + "Tarnfold"));
    EXPECT_EQ(ReadFile(macos + "plug ins/new & shiny.dat"), std::string(200 * 1024, 'n')) << log;
    EXPECT_FALSE(Exists(macos + "old.dat")) << log;
    EXPECT_EQ(ReadFile(macos + "same.txt"), "unchanged");
    EXPECT_NE(ReadFile(home + "/Library/Application Support/Tarnfold2/update/settings.xml")
                  .find("<version>2.0.0.0</version>"),
              std::string::npos);
}
} // namespace

} // namespace tarnfold
