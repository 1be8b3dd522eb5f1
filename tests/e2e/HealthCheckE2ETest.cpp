// A release that asks for a health check, end to end: the real updater
// installs it in restart mode, starts the new client application (a script
// that runs the reference client, exits, crashes or never confirms) and
// keeps the install only once the new client says it started well;
// otherwise it undoes the install, starts the old client and tells it why,
// and never offers that version again. Killed anywhere in the wait or the
// revert, the next start leaves the old or the new application whole.
#include "E2EFixture.h"

#include "tarnfold/install/HealthCheck.h"

#include <signal.h>

namespace tarnfold
{

using namespace tarnfold_e2e;

namespace
{
std::string Utf8(const wchar_t* text)
{
    return wxString(text).ToStdString();
}

class HealthE2E : public UpdaterE2E
{
protected:
    static constexpr int LIMIT_SECONDS = 5;

    // A client application: notes its version in started.txt, then does
    // what tail says.
    static std::string Script(const Installation& at, const std::string& version,
                              const std::string& tail)
    {
        return "#!/bin/sh\necho " + version + " >> '" + at.root / "started.txt" + "'\n" + tail +
               "\n";
    }
    // The tail that turns the script into the reference client, with its
    // texts in <name>-texts.txt.
    static std::string RunsRefClient(const Installation& at, const std::string& name,
                                     const std::string& healthAnswer)
    {
        return "exec '" + BinaryDir() + "/tools/refclient/refclient' --log '" +
               at.root / (name + "-texts.txt") + "' --mmap-dir '" + at.root / (name + "-mmap") +
               "' --accept-timeout 20 --health-answer " + healthAnswer + " > '" +
               at.root / (name + "-output.txt") + "' 2>&1";
    }
    static void InstallOldClient(Installation& at, const std::string& script)
    {
        WriteFile(at.macos + "Tarnfold", script);
        Shell("chmod 755 '" + at.macos + "Tarnfold'");
    }

    // The sample update with newClient as its client executable and a
    // health check of LIMIT_SECONDS.
    static Published PublishChecked(Installation& at, const std::string& newClient)
    {
        Published p = Publish(at);
        const std::string oldHash = Md5(at.www + "/files/Tarnfold");
        const std::string newHash = at.PublishFile("Tarnfold", newClient);
        std::string xml = ReadFile(at.www + MANIFEST_PATH);
        xml = Replace(xml, "hash=\"" + oldHash + "\"", "hash=\"" + newHash + "\"");
        xml = Replace(xml, "<general>",
                      "<general>\n    <healthcheck timeout=\"" + std::to_string(LIMIT_SECONDS) +
                          "\"/>");
        at.PublishManifest(xml);
        p.totalSize +=
            static_cast<long long>(newClient.size()) - static_cast<long long>(p.client.size());
        p.client = newClient;
        return p;
    }

    // The old application, whole, with its version recorded.
    static void ExpectOld(Installation& at, const std::string& oldClient)
    {
        EXPECT_EQ(ReadFile(at.macos + "Tarnfold"), oldClient);
        EXPECT_TRUE(IsExecutable(at.macos + "Tarnfold"));
        EXPECT_EQ(ReadFile(at.macos + "old.dat"), "obsolete");
        EXPECT_FALSE(Exists(at.resources + "readme.txt"));
        EXPECT_FALSE(Exists(at.resources + "data.bin"));
        EXPECT_EQ(at.InstalledVersion(), "1.0.0.0");
    }
    // Nothing of the undo is left: no state, no revert journal, no kept file.
    static void ExpectNoUndoLeft(Installation& at)
    {
        EXPECT_FALSE(Exists(at.updateDir + Utf8(FILENAME_HEALTH_PENDING)));
        EXPECT_FALSE(Exists(at.updateDir + Utf8(FILENAME_REVERT_JOURNAL)));
        EXPECT_EQ(Shell("find '" + at.root.path() + "' -name '.tarnfold-kept-*' | grep -q ."), 1)
            << "a kept file is left";
    }
    static bool LogHas(const Installation& at, const std::string& line)
    {
        const std::vector<std::string> lines = at.LogLines();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
    // A normal run with the reference client answering as options say;
    // the texts it received.
    static std::vector<std::string> UpdateAs(Installation& at,
                                             const std::vector<std::string>& options)
    {
        RefClient client(options);
        EXPECT_TRUE(client.ok());
        EXPECT_EQ(at.RunUpdater(), EXIT_RUN_ENDED) << at.Output();
        EXPECT_EQ(client.Wait(10s), 0) << client.Output();
        return client.Texts();
    }
    // A normal run whose client refuses any update.
    static std::vector<std::string> CheckAgain(Installation& at)
    {
        return UpdateAs(at, {"--update-answer", "no"});
    }
};

struct FailingStart
{
    const char* name;
    const char* tail; // what the new client does after noting its start
    const char* reason;
    bool checkOffers; // also check what later runs are offered
};

const FailingStart FAILING_STARTS[] = {
    {"ExitsAtStart", "exit 3", "the new version exited with status 3 before it confirmed its start",
     true},
    {"CrashesAtStart", "kill -SEGV $$",
     "the new version ended on signal 11 before it confirmed its start", false},
    // "none": the reference client links up and never confirms.
    {"NeverConfirms", nullptr, "the new version did not confirm its start within 5 s", false},
};

class FailingStartE2E : public HealthE2E, public ::testing::WithParamInterface<FailingStart>
{
};

TEST_P(FailingStartE2E, IsRevertedTheOldVersionIsToldAndTheReleaseIsNotOfferedAgain)
{
    const FailingStart& c = GetParam();
    Installation at;
    const std::string oldClient = Script(at, "1.0.0.0", RunsRefClient(at, "old", "healthy"));
    InstallOldClient(at, oldClient);
    PublishChecked(at, Script(at, "2.0.0.0", c.tail ? c.tail : RunsRefClient(at, "new", "none")));
    auto server = StartServer(at);
    ASSERT_TRUE(server);
    UpdateAs(at, {"--quit-after-now"});

    const std::string reverted =
        "Error: Reverted ###NewVersion2.0.0.0###Reason" + std::string(c.reason) + "###";
    EXPECT_TRUE(
        WaitUntil([&] { return ReadFile(at.root / "old-texts.txt") == reverted + "\n"; }, 10s))
        << ReadFile(at.root / "old-texts.txt") << at.LogText();
    EXPECT_EQ(ReadFile(at.root / "started.txt"), "2.0.0.0\n1.0.0.0\n")
        << "the new version, then the old one";
    ExpectOld(at, oldClient);
    ExpectNoUndoLeft(at);
    EXPECT_NE(ReadFile(at.updateDir + "settings.xml").find("<failed>2.0.0.0</failed>"),
              std::string::npos);
    EXPECT_TRUE(LogHas(at, Utf8(CHealthCheck::LOG_REVERTING) + c.reason)) << at.LogText();
    EXPECT_TRUE(LogHas(at, Utf8(CHealthCheck::LOG_REVERTED))) << at.LogText();
    if (!c.checkOffers)
        return;

    // The old client's own updater: the failed version is not offered again.
    EXPECT_TRUE(WaitUntil(
        [&]
        {
            return ReadFile(at.root / "old-output.txt").find("(the updater disconnected)") !=
                   std::string::npos;
        },
        10s));
    std::vector<std::string> texts = CheckAgain(at);
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "CheckUpdate: no ###"), 1)
        << ::testing::PrintToString(texts);
    // A newer release is.
    at.PublishManifest(Replace(ReadFile(at.www + MANIFEST_PATH), "<version>2.0.0.0</version>",
                               "<version>2.1.0.0</version>"));
    texts = CheckAgain(at);
    ASSERT_GE(texts.size(), 2u);
    EXPECT_TRUE(StartsWith(texts[1], "Request: Update ###NewVersion2.1.0.0###"))
        << ::testing::PrintToString(texts);
}

INSTANTIATE_TEST_SUITE_P(Cases, FailingStartE2E, ::testing::ValuesIn(FAILING_STARTS),
                         [](const auto& info) { return std::string(info.param.name); });

// A postponed release installed by a reinstall run (no link to start with)
// is checked as well; the reinstall then reports that the update is not in.
TEST_F(HealthE2E, AReinstalledReleaseThatDoesNotStartIsRevertedToo)
{
    Installation at;
    const std::string oldClient = Script(at, "1.0.0.0", "");
    InstallOldClient(at, oldClient);
    PublishChecked(at, Script(at, "2.0.0.0", "exit 3"));
    auto server = StartServer(at);
    ASSERT_TRUE(server);
    UpdateAs(at, {"--install-answer", "dealy"});
    EXPECT_EQ(at.RunUpdater({"Reinstall"}), EXIT_REINSTALL_REFUSED) << at.Output();
    EXPECT_EQ(ReadFile(at.root / "started.txt"), "2.0.0.0\n1.0.0.0\n");
    ExpectOld(at, oldClient);
    ExpectNoUndoLeft(at);
    EXPECT_TRUE(
        LogHas(at, Utf8(CHealthCheck::LOG_REVERTING) +
                       "the new version exited with status 3 before it confirmed its start"))
        << at.LogText();
}

// A release whose client confirms is kept; the kept files are freed.
TEST_F(HealthE2E, AConfirmedReleaseIsKeptAndItsKeptFilesAreFreed)
{
    Installation at;
    const std::string oldClient = Script(at, "1.0.0.0", "");
    InstallOldClient(at, oldClient);
    const Published p =
        PublishChecked(at, Script(at, "2.0.0.0", RunsRefClient(at, "new", "healthy")));
    auto server = StartServer(at);
    ASSERT_TRUE(server);
    UpdateAs(at, {"--quit-after-now"});

    EXPECT_TRUE(WaitUntil(
        [&] {
            return ReadFile(at.root / "new-texts.txt") ==
                   "Request: Health ###NewVersion2.0.0.0###\n";
        },
        10s))
        << ReadFile(at.root / "new-texts.txt");
    ExpectInstalled(at, p);
    EXPECT_EQ(at.InstalledVersion(), "2.0.0.0");
    ExpectNoUndoLeft(at);
    EXPECT_TRUE(LogHas(at, Utf8(CHealthCheck::LOG_CONFIRMED))) << at.LogText();
    EXPECT_EQ(ReadFile(at.root / "started.txt"), "2.0.0.0\n");
    EXPECT_EQ(ReadFile(at.updateDir + "settings.xml").find("<failed>"), std::string::npos);
}

// The updater killed (SIGKILL) at moments spread over the wait and the
// revert, and once the revert journal is seen; then started again without
// a link, as a reinstall, or linked with a client. The next start settles
// what the killed run left: without a link (or as a reinstall) the install
// is undone, linked with the new version it stands. Either way the
// application is whole, old or new, with its own version recorded, and
// nothing of the undo is left.
TEST_F(HealthE2E, KilledDuringTheWaitOrTheRevertTheNextStartLeavesOneWholeApplication)
{
    struct Kill
    {
        const char* when;
        std::chrono::milliseconds delay; // after the wait started; -1: at the revert journal
        const char* nextStart;           // "no link", "reinstall" or "linked"
    };
    const Kill kills[] = {
        {"at the start of the wait", 0ms, "no link"}, {"early in the wait", 300ms, "linked"},
        {"in the wait", 700ms, "reinstall"},          {"late in the wait", 950ms, "linked"},
        {"around the revert", 1050ms, "no link"},     {"at the revert journal", -1ms, "linked"},
        {"at the revert journal", -1ms, "reinstall"}, {"after the revert", 1500ms, "linked"},
    };
    int inWait = 0, inRevert = 0, after = 0;
    for (const Kill& kill : kills)
    {
        SCOPED_TRACE(std::string(kill.when) + ", then " + kill.nextStart);
        Installation at;
        // The old client does not listen: a run killed while telling it
        // leaves no listener behind.
        const std::string oldClient = Script(at, "1.0.0.0", "");
        InstallOldClient(at, oldClient);
        const Published p = PublishChecked(at, Script(at, "2.0.0.0", "sleep 1; exit 3"));
        auto server = StartServer(at);
        ASSERT_TRUE(server);
        {
            RefClient client({"--quit-after-now"});
            ASSERT_TRUE(client.ok());
            ChildProcess updater = at.StartUpdater();
            const std::string started = "health check: starting";
            ASSERT_TRUE(WaitUntil([&] { return at.LogText().find(started) != std::string::npos; },
                                  RUN_TIMEOUT))
                << at.Output() << at.LogText();
            if (kill.delay.count() < 0)
                WaitUntil([&] { return Exists(at.updateDir + Utf8(FILENAME_REVERT_JOURNAL)); }, 5s);
            else
                std::this_thread::sleep_for(kill.delay);
            updater.Kill(SIGKILL);
            updater.Wait(5s);
            client.Wait(5s);
        }
        const std::string log = at.LogText();
        if (log.find(Utf8(CHealthCheck::LOG_REVERTED)) != std::string::npos)
            ++after;
        else if (log.find(Utf8(CHealthCheck::LOG_REVERTING)) != std::string::npos)
            ++inRevert;
        else
            ++inWait;
        // The killed run's new client (sleep 1; exit 3) is gone by then.
        std::this_thread::sleep_for(1200ms);

        const std::string next = kill.nextStart;
        if (next == "linked")
        {
            RefClient client({"--update-answer", "no"});
            ASSERT_TRUE(client.ok());
            EXPECT_EQ(at.RunUpdater(), EXIT_RUN_ENDED) << at.Output();
            client.Wait(10s);
        }
        else if (next == "reinstall")
            EXPECT_EQ(at.RunUpdater({"Reinstall"}), EXIT_REINSTALL_REFUSED) << at.Output();
        else
            EXPECT_EQ(at.RunUpdater(), 3) << at.Output(); // no client takes the link

        if (at.InstalledVersion() == "2.0.0.0")
        {
            EXPECT_EQ(next, "linked") << "only a start linked with the new version keeps it";
            ExpectInstalled(at, p);
        }
        else
            ExpectOld(at, oldClient);
        ExpectNoUndoLeft(at);
    }
    std::printf("kills landed: %d in the wait, %d in the revert or telling, %d after the revert\n",
                inWait, inRevert, after);
    EXPECT_GE(inWait, 3);
}
} // namespace

} // namespace tarnfold
