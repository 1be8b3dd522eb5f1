// The client kit against the real updater, nginx and the sample update:
// every callback in order for an update (and the application quitting
// after "Update: Now"), no update, errors (a failing server, a refused
// signature), the answers (no, later at the install and the reinstall
// after it, a cancel during the download), an updater killed mid-run, and
// the C program of docs/client-kit.md built against the installed kit.
#include "E2EFixture.h"
#include "KitRecorder.h"

#include "tarnfold/kit/kit.h"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

namespace tarnfold
{
namespace tarnfold_e2e
{
namespace
{

// The process running the executable at path (0 when none).
pid_t FindProcess(const std::string& path)
{
    // Walks every entry of /proc and reads its exe link; entries whose link cannot be read give -1
    // and are skipped. When several processes run the same executable, the last one read wins.
    pid_t found = 0;
    if (DIR* proc = opendir("/proc"))
    {
        while (dirent* entry = readdir(proc))
        {
            // The buffer starts zeroed and readlink is given one byte less than its size, because
            // readlink writes no terminating null; the string is built from the returned length
            // instead.
            char exe[PATH_MAX] = {};
            const std::string link = std::string("/proc/") + entry->d_name + "/exe";
            const ssize_t length = readlink(link.c_str(), exe, sizeof exe - 1);
            // The comparison is exact, so path has to match the link's text byte for byte, as
            // /proc reports it.
            if (length > 0 && std::string(exe, static_cast<size_t>(length)) == path)
                found = static_cast<pid_t>(std::atoi(entry->d_name));
        }
        closedir(proc);
    }
    return found;
}

// Strips only trailing line ends and spaces, so the output of a shell command read back from a
// file can be used as a value. For example, "/p/lib\n" becomes "/p/lib".
std::string Trim(std::string text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return text;
}

// The recorder's line for the sample update's found callback. The check, the answer and the cancel
// tests expect it word for word, so a change to the published sample or to the recorder's format
// must change it too.
const std::string FOUND_SAMPLE = "found 2.0.0.0 [Tarnfold 2.0: faster start-up.] channel= link= "
                                 "reason= answer=1 critical=0 major=0 info=0 notsupported=0 "
                                 "recall=0";

// Each test makes its own kit per Installation and destroys it itself, after the CKitRecorder
// scope that watches it has closed.
class KitE2E : public UpdaterE2E
{
protected:
    // A kit for the installation's bundle, the updater's HOME in the
    // environment (the updater inherits it; the kit's data folder follows).
    tarnfold_kit* MakeKit(Installation& at)
    {
        // Overwrites HOME in the test process itself before the kit is created, because each
        // Installation has its own home. The kit's data folder and the updater it starts both
        // follow this value.
        setenv("HOME", at.home.c_str(), 1);
        tarnfold_kit* kit = nullptr;
        EXPECT_EQ(tarnfold_kit_create(at.bundle.c_str(), &kit), TARNFOLD_KIT_OK);
        // The pool folder lies inside the installation root, so the first test can check that
        // tarnfold_kit_destroy removes it.
        tarnfold_kit_set_pool_folder(kit, (at.root / "pool").c_str());
        return kit;
    }

    // Answers the update question with update, the install question with
    // install.
    static void Answer(CKitRecorder& recorder, int update, int install)
    {
        // The answers are captured by value because the lambdas are called after Answer has
        // returned, while update and install no longer exist.
        recorder.onFound = [update](tarnfold_kit* kit, const tarnfold_kit_update&)
        { EXPECT_EQ(tarnfold_kit_answer(kit, update), TARNFOLD_KIT_OK); };
        recorder.onReady = [install](tarnfold_kit* kit)
        { EXPECT_EQ(tarnfold_kit_answer(kit, install), TARNFOLD_KIT_OK); };
    }

    // Runs a check to its finished callback; the lines.
    static std::vector<std::string> RunToEnd(tarnfold_kit* kit, CKitRecorder& recorder)
    {
        // A finished line in the recorder does not end the run by itself: tarnfold_kit_wait is
        // still called so the kit is idle before its lines are read and it is destroyed.
        EXPECT_EQ(tarnfold_kit_check(kit, 0), TARNFOLD_KIT_OK);
        EXPECT_TRUE(recorder.WaitFor("finished", RUN_TIMEOUT)) << recorder.Joined();
        EXPECT_EQ(tarnfold_kit_wait(kit, 5000), TARNFOLD_KIT_OK);
        return recorder.Lines();
    }
};

TEST_F(KitE2E, AnUpdateCallsEveryCallbackInOrderAndTheApplicationQuitsAfterNow)
{
    Installation at;
    const Published p = Publish(at);
    auto server = StartServer(at);
    ASSERT_TRUE(server);
    tarnfold_kit* kit = MakeKit(at);
    {
        CKitRecorder recorder(kit);
        Answer(recorder, TARNFOLD_KIT_ANSWER_YES, TARNFOLD_KIT_ANSWER_NOW);
        // RunToEnd cannot be used here, because after "Update: Now" the run ends with the shutdown
        // callback and no finished line; tarnfold_kit_wait returns at that point instead.
        ASSERT_EQ(tarnfold_kit_check(kit, 0), TARNFOLD_KIT_OK);
        // wait returns once the application is asked to quit.
        ASSERT_EQ(tarnfold_kit_wait(kit, 30000), TARNFOLD_KIT_OK) << recorder.Joined();
        EXPECT_EQ(recorder.Lines(),
                  (std::vector<std::string>{"checking", FOUND_SAMPLE, "download", "progress",
                                            "ready", "shutdown 1500"}));
        // Done and Total both equal the published total, which shows the download reached its end
        // before the install question.
        EXPECT_EQ(recorder.Done(), p.totalSize);
        EXPECT_EQ(recorder.Total(), p.totalSize);
        // The application quits: the install goes on without it.
        tarnfold_kit_destroy(kit);
    }
    // The install goes on after the kit is gone, so the recorded version is polled until it
    // changes rather than read once.
    EXPECT_TRUE(WaitUntil([&] { return at.InstalledVersion() == "2.0.0.0"; }, RUN_TIMEOUT));
    EXPECT_EQ(WaitForRestart(at), "2.0.0.0\n");
    ExpectInstalled(at, p);
    EXPECT_NE(ReadFile(at.home + "/Library/Application Support/Tarnfold2/kit-schedule.txt")
                  .find("last-check "),
              std::string::npos)
        << "the check is noted in the user's data folder";
    EXPECT_FALSE(Exists(at.root / "pool")) << "the pool folder goes with the kit";
}

TEST_F(KitE2E, NoUpdateAndErrorsEndTheRunWithTheirCallbacks)
{
    struct EndCase
    {
        const char* name;
        std::string serverExtra;
        bool bSigned;
        std::string publishVersion;
        std::vector<std::string> lines;
        std::string lastError; // the start of the log's line that says why
    };
    const std::vector<EndCase> cases = {
        {"no update",
         "",
         false,
         "1.0.0.0",
         {"checking", "no_update", "finished 0 exit 0 signal 0"},
         ""},
        {"the server fails",
         "location = " + MANIFEST_PATH + " { return 500; }",
         false,
         "2.0.0.0",
         {"checking", "error 2 Error: ServerError ###", "finished 4 exit 0 signal 0"},
         "ERROR: server error"},
        {"a refused signature",
         "",
         true,
         "2.0.0.0",
         {"checking", "error 10 Error: FileCorrupt ###", "finished 4 exit 0 signal 0"},
         "updatefile.xml refused: "},
    };
    // Each case gets a fresh Installation, server and kit, so no case sees another's log or data
    // folder.
    for (const EndCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        Installation at;
        SampleUpdate update;
        update.version = c.publishVersion;
        Publish(at, update);
        if (c.bSigned) // the updater with keys; nothing published is signed
            Shell("cp '" + BinaryDir() + "/tests/e2e/updater_signed' '" + at.updater + "'");
        auto server = StartServer(at, c.serverExtra);
        ASSERT_TRUE(server);
        tarnfold_kit* kit = MakeKit(at);
        {
            CKitRecorder recorder(kit);
            EXPECT_EQ(RunToEnd(kit, recorder), c.lines);
            // compare over the first lastError.size() characters checks only a prefix. With an
            // empty lastError it compares zero characters and always passes, which is why the
            // empty case is also checked on its own below.
            EXPECT_EQ(recorder.LastError().compare(0, c.lastError.size(), c.lastError), 0)
                << recorder.LastError();
            if (c.lastError.empty())
            {
                EXPECT_EQ(recorder.LastError(), "") << "no error to tell";
            }
        }
        tarnfold_kit_destroy(kit);
        ExpectNothingInstalled(at);
    }
}

TEST_F(KitE2E, AnswersNoAndLaterWorkAndALaterInstallIsReinstalled)
{
    struct AnswerCase
    {
        const char* name;
        int update, install;
        std::vector<std::string> lines;
    };
    const std::vector<AnswerCase> cases = {
        {"no to the update",
         TARNFOLD_KIT_ANSWER_NO,
         TARNFOLD_KIT_ANSWER_NOW,
         {"checking", FOUND_SAMPLE, "finished 1 exit 0 signal 0"}},
        {"later to the install",
         TARNFOLD_KIT_ANSWER_YES,
         TARNFOLD_KIT_ANSWER_LATER,
         {"checking", FOUND_SAMPLE, "download", "progress", "ready", "finished 3 exit 0 signal 0"}},
    };
    for (const AnswerCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        Installation at;
        const Published p = Publish(at);
        auto server = StartServer(at);
        ASSERT_TRUE(server);
        tarnfold_kit* kit = MakeKit(at);
        {
            CKitRecorder recorder(kit);
            Answer(recorder, c.update, c.install);
            EXPECT_EQ(RunToEnd(kit, recorder), c.lines);
            ExpectNothingInstalled(at);
            // Only the later case leaves a kept download behind, so only it goes on to a reinstall
            // on the same kit and recorder.
            if (c.install == TARNFOLD_KIT_ANSWER_LATER)
            {
                // The kept download, installed by the next start's reinstall.
                ASSERT_EQ(tarnfold_kit_reinstall(kit), TARNFOLD_KIT_OK);
                // The prefix "finished 6" tells the reinstall's own end apart from the check's
                // earlier "finished 3" line.
                ASSERT_TRUE(recorder.WaitFor("finished 6", RUN_TIMEOUT)) << recorder.Joined();
                EXPECT_EQ(recorder.Lines().back(), "finished 6 exit 0 signal 0");
                ExpectInstalled(at, p);
            }
        }
        tarnfold_kit_destroy(kit);
    }
}

TEST_F(KitE2E, ACancelDuringTheDownloadStopsTheUpdater)
{
    Installation at;
    Publish(at);
    // The rate limit keeps the download running across several progress callbacks, so the cancel
    // arrives before the last byte.
    auto server = StartServer(at, "limit_rate 256k;");
    ASSERT_TRUE(server);
    tarnfold_kit* kit = MakeKit(at);
    {
        CKitRecorder recorder(kit);
        Answer(recorder, TARNFOLD_KIT_ANSWER_YES, TARNFOLD_KIT_ANSWER_NOW);
        // Progress is reported many times, and exchange returns false only the first time, so only
        // one NO answer is sent.
        std::atomic<bool> cancelled{false};
        recorder.onProgress = [&](tarnfold_kit* k, long long, long long)
        {
            if (!cancelled.exchange(true))
            {
                // A NO answer given during the download ends the run with the same finished 1 line
                // as refusing the update.
                EXPECT_EQ(tarnfold_kit_answer(k, TARNFOLD_KIT_ANSWER_NO), TARNFOLD_KIT_OK);
            }
        };
        EXPECT_EQ(RunToEnd(kit, recorder),
                  (std::vector<std::string>{"checking", FOUND_SAMPLE, "download", "progress",
                                            "finished 1 exit 0 signal 0"}));
        // Done below Total shows that the download stopped early and did not simply finish before
        // the cancel.
        EXPECT_LT(recorder.Done(), recorder.Total()) << "stopped before the end";
    }
    tarnfold_kit_destroy(kit);
    ExpectNothingInstalled(at);
}

TEST_F(KitE2E, AnUpdaterKilledMidRunIsReportedNotWaitedFor)
{
    Installation at;
    Publish(at);
    auto server = StartServer(at, "limit_rate 256k;");
    ASSERT_TRUE(server);
    tarnfold_kit* kit = MakeKit(at);
    {
        CKitRecorder recorder(kit);
        Answer(recorder, TARNFOLD_KIT_ANSWER_YES, TARNFOLD_KIT_ANSWER_NOW);
        std::atomic<bool> killed{false};
        const std::string updater = at.updater;
        recorder.onProgress = [&](tarnfold_kit*, long long, long long)
        {
            // SIGKILL leaves the updater no chance to report, so the kit has to notice the death
            // by itself. The expected lines show this as error 15 and finished 5 with exit -1 and
            // signal 9.
            if (!killed.exchange(true))
                kill(FindProcess(updater), SIGKILL);
        };
        EXPECT_EQ(
            RunToEnd(kit, recorder),
            (std::vector<std::string>{"checking", FOUND_SAMPLE, "download", "progress",
                                      "error 15 the updater ended without a report (signal 9)",
                                      "finished 5 exit -1 signal 9"}));
    }
    tarnfold_kit_destroy(kit);
}

// The C program of docs/client-kit.md, built with only the pkg-config
// flags of the kit installed by cmake --install, runs a whole update.
TEST_F(KitE2E, TheCProgramOfTheKitDocumentUpdatesWithTheInstalledKit)
{
    const std::string code = CodeBlock("docs/client-kit.md", "c-client");
    ASSERT_FALSE(code.empty()) << "no c-client block in docs/client-kit.md";
    // Counts line ends in the document's block, which must stay under 40.
    size_t lines = 0;
    for (char c : code)
        lines += c == '\n';
    EXPECT_LT(lines, 40u);

    Installation at;
    const Published p = Publish(at);
    const std::string prefix = at.root / "prefix";
    // Installs only the kit component into a prefix inside the installation root; the output goes
    // to a file that is shown if the install fails.
    ASSERT_EQ(Shell("cmake --install '" + BinaryDir() + "' --component kit --prefix '" + prefix +
                    "' > '" + at.root / "install.txt" + "' 2>&1"),
              0)
        << ReadFile(at.root / "install.txt");
    WriteFile(at.root / "update-client.c", code);
    // find locates the .pc file wherever the install placed it, and dirname turns that into the
    // folder pkg-config searches. The $(...) parts are expanded by the shell when the command
    // runs.
    const std::string pcPath =
        "PKG_CONFIG_PATH=\"$(dirname \"$(find '" + prefix + "' -name tarnfold-kit.pc)\")\"";
    // -Werror makes any warning in the document's program fail the build. KIT_TEST_CC is joined to
    // the neighbouring string literals at compile time.
    ASSERT_EQ(Shell("cd '" + at.root.path() + "' && export " + pcPath +
                    " && " KIT_TEST_CC " -std=c99 -Wall -Werror -o update-client update-client.c "
                    "$(pkg-config --cflags --libs tarnfold-kit) > build.txt 2>&1"),
              0)
        << ReadFile(at.root / "build.txt");
    // The library's folder is written to a file because Shell returns only a status; Trim later
    // removes the line end that dirname adds.
    Shell("dirname \"$(find '" + prefix + "' -name 'libtarnfold-kit.so')\" > '" +
          at.root / "libdir.txt" + "'");
    auto server = StartServer(at);
    ASSERT_TRUE(server);
    // env starts the program with XDG_RUNTIME_DIR removed, the Installation's HOME and the kit's
    // library folder on LD_LIBRARY_PATH, and passes the bundle path as its only argument.
    ChildProcess client({"/usr/bin/env", "-u", "XDG_RUNTIME_DIR", "HOME=" + at.home,
                         "LD_LIBRARY_PATH=" + Trim(ReadFile(at.root / "libdir.txt")),
                         at.root / "update-client", at.bundle},
                        at.root / "client.txt");
    EXPECT_EQ(client.Wait(RUN_TIMEOUT), 0) << ReadFile(at.root / "client.txt");
    // The program's exit does not wait for the install, so the recorded version is polled; on
    // failure the program's output and the updater's log are both shown.
    EXPECT_TRUE(WaitUntil([&] { return at.InstalledVersion() == "2.0.0.0"; }, RUN_TIMEOUT))
        << ReadFile(at.root / "client.txt") << at.LogText();
    EXPECT_EQ(WaitForRestart(at), "2.0.0.0\n");
    ExpectInstalled(at, p);
}

} // namespace
} // namespace tarnfold_e2e
} // namespace tarnfold
