// The kit against a scripted stand-in for the updater (FakeUpdater.cpp) on
// a port of the test's own: the texts the real updater does not send yet
// (health check, revert, information, requirements), the answers the kit
// sends for them, the arguments it starts the updater with, port probes, an
// updater that never connects or ends without a report, a second kit on a
// busy port, and automatic checks started by an injected clock.
#include "KitRecorder.h"
#include "TestSupport.h"

#include "tarnfold/kit/kit.h"
#include "tarnfold/kit/kit.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <memory>
#include <thread>

namespace tarnfold
{
namespace
{
using namespace tarnfold_test;
using namespace std::chrono_literals;

// Bounds each wait for a callback, so a run that never finishes fails the test instead of hanging
// the suite.
constexpr auto RUN_TIMEOUT = 20s;

// A kit whose updater is the stand-in, following script.
class FakeRun
{
public:
    // m_nPort and m_strScript are built from m_dir, which works only because m_dir is declared
    // before them and members initialise in declaration order.
    explicit FakeRun(const std::string& script, const std::string& name = "fake")
        : m_nPort(FreePort()), m_strScript(m_dir / (name + ".script"))
    {
        WriteFile(m_strScript, script);
        const std::string wrapper = m_dir / (name + "-updater");
        // The wrapper sets the script path and port in the environment and forwards the kit's
        // arguments with "$@". The scripted updater logs those arguments as its "args:" line.
        WriteFile(wrapper, "#!/bin/sh\nTARNFOLD_FAKE_UPDATER_SCRIPT='" + m_strScript +
                               "' TARNFOLD_FAKE_UPDATER_PORT=" + std::to_string(m_nPort) +
                               " exec '" FAKE_UPDATER_PATH "' \"$@\"\n");
        // Without the execute bits the kit could not start the wrapper, and the run would fail to
        // start.
        chmod(wrapper.c_str(), 0755);
        EXPECT_EQ(tarnfold_kit_create(m_dir.path().c_str(), &m_pKit), TARNFOLD_KIT_OK);
        // The recorder is attached right after creation, before any check, so it sees every
        // callback from the first one.
        m_pRecorder = std::make_unique<CKitRecorder>(m_pKit);
        tarnfold_kit_set_updater(m_pKit, wrapper.c_str());
        // Each run gets its own free port plus pool and data folders inside its temporary folder,
        // so no two runs share state.
        tarnfold_kit_set_port(m_pKit, static_cast<unsigned short>(m_nPort));
        tarnfold_kit_set_pool_folder(m_pKit, (m_dir / "pool").c_str());
        tarnfold_kit_set_data_folder(m_pKit, (m_dir / "data").c_str());
    }
    // The kit is destroyed in the body, before members are torn down, so it stops before m_dir and
    // its files are removed.
    ~FakeRun() { tarnfold_kit_destroy(m_pKit); }

    // Runs one check to its end; the recorded lines.
    std::vector<std::string> Run(int flags = 0)
    {
        // Run starts a check and blocks until a "finished" line is recorded. On timeout it prints
        // every recorded line.
        EXPECT_EQ(tarnfold_kit_check(m_pKit, flags), TARNFOLD_KIT_OK);
        EXPECT_TRUE(m_pRecorder->WaitFor("finished", RUN_TIMEOUT)) << m_pRecorder->Joined();
        return m_pRecorder->Lines();
    }
    // What the stand-in noted: its arguments, then every answer.
    std::vector<std::string> Noted() const
    {
        std::vector<std::string> lines;
        // The log is split at each '\n'. A last line without a newline would be dropped, but the
        // scripted updater ends each line with endl.
        std::string text = ReadFile(m_strScript + ".log");
        for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos;
             start = end + 1)
            lines.push_back(text.substr(start, end - start));
        return lines;
    }

    tarnfold_kit* kit() const { return m_pKit; }
    CKitRecorder& recorder() { return *m_pRecorder; }
    int port() const { return m_nPort; }
    const TempDir& dir() const { return m_dir; }

private:
    TempDir m_dir;
    int m_nPort;
    std::string m_strScript;
    tarnfold_kit* m_pKit = nullptr;
    std::unique_ptr<CKitRecorder> m_pRecorder;
};

// The last line of a run that found nothing to install: outcome 0, exit status 0, no signal.
const std::string FINISHED_NO_UPDATE = "finished 0 exit 0 signal 0";

// One script for the scripted updater, the callbacks the kit must report for it, and the lines the
// scripted updater must log.
struct ScriptCase
{
    const char* name;
    std::string script;
    std::vector<std::string> lines; // the callbacks, in order
    std::vector<std::string> noted; // the stand-in's arguments and received answers
};

TEST(KitLink, EachTextBecomesItsCallbackAndItsAnswer)
{
    // "args:" stays empty in these cases because no proxy, channels or user check are set. Each
    // "expect" collects one answer the kit sends.
    const std::vector<ScriptCase> cases = {
        {"an update with its fields, answered yes and now",
         "send Action: CheckVersion ###\n"
         "send Request: Update ###NewVersion3.0###DescriptionNew.###Critical1###Channelbeta###\n"
         "expect\nsend Action: Download ###\nsend Progress: 5-10 ###\nsend Progress: 10-10 ###\n"
         "send Request: Install ###\nexpect\nclose\nexit 0\n",
         {"checking",
          "found 3.0 [New.] channel=beta link= reason= answer=1 critical=1 major=0 info=0 "
          "notsupported=0 recall=0",
          "download", "progress", "ready", "shutdown 1500", "finished 2 exit 0 signal 0"},
         {"args:", "Update: Yes", "Update: Now"}},
        {"a release the system does not meet, then information only",
         "send Action: CheckVersion ###\n"
         "send Info: NotSupported ###NewVersion4.0###Reasonthis release needs macOS 13 or "
         "later###\n"
         "send Info: Update ###NewVersion3.5###DescriptionSee the site.###Linkhttp://x/n###\n"
         "close\nexit 0\n",
         {"checking",
          "found 4.0 [] channel= link= reason=this release needs macOS 13 or later answer=0 "
          "critical=0 major=0 info=0 notsupported=1 recall=0",
          "found 3.5 [See the site.] channel= link=http://x/n reason= answer=0 critical=0 major=0 "
          "info=1 notsupported=0 recall=0",
          FINISHED_NO_UPDATE},
         {"args:"}},
        {"a release the system does not meet, then an older one",
         "send Info: NotSupported ###NewVersion4.0###Reasonneeds more###\n"
         "send Request: Update ###NewVersion3.0###DescriptionOlder.###\nexpect\nclose\nexit 0\n",
         {"found 4.0 [] channel= link= reason=needs more answer=0 critical=0 major=0 info=0 "
          "notsupported=1 recall=0",
          "found 3.0 [Older.] channel= link= reason= answer=1 critical=0 major=0 info=0 "
          "notsupported=0 recall=0",
          "error 15 the updater ended without a report (exit status 0)",
          "finished 5 exit 0 signal 0"},
         {"args:", "Update: Yes"}},
        {"only a release the system does not meet",
         "send Info: NotSupported ###NewVersion4.0###Reasonneeds more###\nclose\nexit 0\n",
         {"found 4.0 [] channel= link= reason=needs more answer=0 critical=0 major=0 info=0 "
          "notsupported=1 recall=0",
          FINISHED_NO_UPDATE},
         {"args:"}},
        {"a recall is offered as an update",
         "send Request: Update ###NewVersion1.9###DescriptionBack.###Recall1###\nexpect\n"
         "close\nexit 0\n",
         {"found 1.9 [Back.] channel= link= reason= answer=1 critical=0 major=0 info=0 "
          "notsupported=0 recall=1",
          "error 15 the updater ended without a report (exit status 0)",
          "finished 5 exit 0 signal 0"},
         {"args:", "Update: Yes"}},
        {"the old version is told of a revert",
         "send Error: Reverted ###NewVersion2.0###Reasonthe new version did not start###\n"
         "close\nexit 0\n",
         {"reverted 2.0 [the new version did not start]", "finished 4 exit 0 signal 0"},
         {"args:"}},
        {"a port probe before the updater is not the updater",
         "probe\nhangup\nprobe\nsend Action: CheckVersion ###\nsend CheckUpdate: no "
         "###\nclose\nexit 0\n",
         {"checking", "no_update", FINISHED_NO_UPDATE},
         {"args:"}},
        {"an error ends the run",
         "send Action: CheckVersion ###\nsend Error: NoConnection ###\nclose\nexit 0\n",
         {"checking", "error 1 Error: NoConnection ###", "finished 4 exit 0 signal 0"},
         {"args:"}},
        {"an updater that never takes the link",
         "exit 3\n",
         {"error 14 the updater ended without taking the link (exit status 3)",
          "finished 5 exit 3 signal 0"},
         {"args:"}},
        {"an updater that ends without a report",
         "send Action: CheckVersion ###\nclose\nexit 0\n",
         {"checking", "error 15 the updater ended without a report (exit status 0)",
          "finished 5 exit 0 signal 0"},
         {"args:"}},
    };
    for (const ScriptCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        FakeRun run(c.script);
        // Answers only when the update needs an answer. Informational and not-supported findings
        // arrive with needs_answer unset and get no reply, so they log nothing.
        run.recorder().onFound = [](tarnfold_kit* kit, const tarnfold_kit_update& update)
        {
            if (update.needs_answer)
            {
                EXPECT_EQ(tarnfold_kit_answer(kit, TARNFOLD_KIT_ANSWER_YES), TARNFOLD_KIT_OK);
            }
        };
        // In the first case the ready callback's Now answer is logged as "Update: Now", after the
        // found callback's "Update: Yes".
        run.recorder().onReady = [](tarnfold_kit* kit)
        { EXPECT_EQ(tarnfold_kit_answer(kit, TARNFOLD_KIT_ANSWER_NOW), TARNFOLD_KIT_OK); };
        EXPECT_EQ(run.Run(), c.lines);
        EXPECT_EQ(run.Noted(), c.noted);
    }
}

// The scripted updater first listens 300 ms for any message, then waits for one. Since it logs
// everything it receives, a single "Update: Healthy" shows that nothing was sent before the kit
// was ready.
TEST(KitLink, TheHealthCheckIsAnsweredOnlyOnceTheApplicationIsReady)
{
    const std::string script = "send Request: Health ###NewVersion2.0###\nsilence 300\nexpect\n"
                               "close\nexit 0\n";
    {
        FakeRun run(script, "late");
        ASSERT_EQ(tarnfold_kit_check(run.kit(), 0), TARNFOLD_KIT_OK);
        ASSERT_TRUE(run.recorder().WaitFor("health 2.0", RUN_TIMEOUT));
        // Calling ready only after the silence window ends makes the answer land in the following
        // "expect" step.
        std::this_thread::sleep_for(400ms); // past the stand-in's silence
        EXPECT_EQ(tarnfold_kit_ready(run.kit()), TARNFOLD_KIT_OK);
        ASSERT_TRUE(run.recorder().WaitFor("finished", RUN_TIMEOUT));
        EXPECT_EQ(run.Noted(), (std::vector<std::string>{"args:", "Update: Healthy"}));
    }
    {
        // Here ready comes before the check, so the health request is answered as soon as it
        // arrives.
        FakeRun run("send Request: Health ###NewVersion2.0###\nexpect\nclose\nexit 0\n", "early");
        EXPECT_EQ(tarnfold_kit_ready(run.kit()), TARNFOLD_KIT_OK);
        run.Run();
        EXPECT_EQ(run.Noted(), (std::vector<std::string>{"args:", "Update: Healthy"}));
    }
}

TEST(KitLink, AnswersFitTheOpenQuestion)
{
    // The update request without its closing fields; each case appends its own fields, such as
    // Critical1.
    const std::string update = "send Request: Update ###NewVersion3.0###DescriptionNew.###";
    struct AnswerCase
    {
        const char* name;
        std::string fields;
        int answer;
        // The status tarnfold_kit_answer returns for this case's answer.
        int status;        // what tarnfold_kit_answer returns
        std::string noted; // what the stand-in got
        std::string finished;
    };
    const std::vector<AnswerCase> cases = {
        {"skip", "", TARNFOLD_KIT_ANSWER_SKIP, TARNFOLD_KIT_OK, "Update: Skip",
         "finished 1 exit 0 signal 0"},
        {"no skip for a critical update", "Critical1###", TARNFOLD_KIT_ANSWER_SKIP,
         TARNFOLD_KIT_E_ARGUMENT, "(nothing)", "finished 5"},
        {"later", "", TARNFOLD_KIT_ANSWER_LATER, TARNFOLD_KIT_OK, "Update: Dealy",
         "finished 1 exit 0 signal 0"},
        {"no", "", TARNFOLD_KIT_ANSWER_NO, TARNFOLD_KIT_OK, "Update: No",
         "finished 1 exit 0 signal 0"},
        // "Now" to the update question is a "Yes": it cannot install.
        {"now to the update question", "", TARNFOLD_KIT_ANSWER_NOW, TARNFOLD_KIT_OK, "Update: Yes",
         "finished 5"},
        {"an unknown answer", "", 42, TARNFOLD_KIT_E_ARGUMENT, "(nothing)", "finished 5"},
    };
    for (const AnswerCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        // expect waits 5 s: the unanswered cases need less.
        FakeRun run(update + c.fields + "\n" +
                    (c.status == TARNFOLD_KIT_OK ? "expect" : "silence 500") + "\nclose\nexit 0\n");
        // Written inside the found handler and read once Run has returned; -1 means the handler
        // never ran.
        std::atomic<int> status{-1};
        run.recorder().onFound = [&](tarnfold_kit* kit, const tarnfold_kit_update&)
        { status = tarnfold_kit_answer(kit, c.answer); };
        const std::vector<std::string> lines = run.Run();
        EXPECT_EQ(status.load(), c.status);
        const std::vector<std::string> noted = run.Noted();
        // noted[0] is the arguments line, so noted[1] is the first answer received, or "(nothing)"
        // when none came.
        EXPECT_EQ(noted.size() > 1 ? noted[1] : "(nothing)", c.noted);
        ASSERT_FALSE(lines.empty());
        // Only a prefix is compared, so cases that give just "finished 5" leave exit status and
        // signal unchecked.
        EXPECT_EQ(lines.back().compare(0, c.finished.size(), c.finished), 0) << lines.back();
        // Nothing open after the run: every answer is refused.
        EXPECT_EQ(tarnfold_kit_answer(run.kit(), TARNFOLD_KIT_ANSWER_YES),
                  TARNFOLD_KIT_E_NO_QUESTION);
    }
}

TEST(KitLink, TheUpdaterIsStartedWithTheProxyChannelsAndUserCheck)
{
    FakeRun run("send CheckUpdate: no ###\nclose\nexit 0\n");
    // Host, port, type, user name and password. Giving a user and password shows up as
    // Authentication=true in the arguments.
    const tarnfold_kit_proxy proxy = {"proxy", 3128, "HTTP", "u", "p"};
    ASSERT_EQ(tarnfold_kit_set_proxy(run.kit(), &proxy), TARNFOLD_KIT_OK);
    ASSERT_EQ(tarnfold_kit_set_channels(run.kit(), "beta,nightly"), TARNFOLD_KIT_OK);
    // The user-check flag appends "--user-check" after the channels in the updater's arguments.
    EXPECT_EQ(run.Run(TARNFOLD_KIT_CHECK_USER).back(), FINISHED_NO_UPDATE);
    // The data folder did not exist before the run; the run created it together with the schedule
    // file.
    EXPECT_TRUE(Exists(run.dir() / "data/kit-schedule.txt")) << "made with its folder";
    EXPECT_EQ(run.Noted().at(0), "args:ProxyHost=proxy,Port=3128,Type=HTTP,Authentication=true,"
                                 "UserName=u,Password=p --channels=beta,nightly --user-check");

    // A proxy with an empty host is refused with an argument error.
    const tarnfold_kit_proxy noHost = {"", 3128, "HTTP", nullptr, nullptr};
    EXPECT_EQ(tarnfold_kit_set_proxy(run.kit(), &noHost), TARNFOLD_KIT_E_ARGUMENT);
}

TEST(KitLink, ASecondKitOnABusyPortFailsClearlyAndStartsNothing)
{
    // The first updater stays connected for 1.5 s of silence, so its check is still running while
    // the next calls are made.
    FakeRun first("send Action: CheckVersion ###\nsilence 1500\nclose\nexit 0\n", "first");
    ASSERT_EQ(tarnfold_kit_check(first.kit(), 0), TARNFOLD_KIT_OK);
    ASSERT_TRUE(first.recorder().WaitFor("checking", RUN_TIMEOUT));
    // A second check on a kit that is already running is refused as busy.
    EXPECT_EQ(tarnfold_kit_check(first.kit(), 0), TARNFOLD_KIT_E_BUSY);

    FakeRun second("send Action: CheckVersion ###\nclose\nexit 0\n", "second");
    // The second kit is pointed at the port the first one is listening on, so it cannot listen.
    tarnfold_kit_set_port(second.kit(), static_cast<unsigned short>(first.port()));
    EXPECT_EQ(tarnfold_kit_check(second.kit(), 0), TARNFOLD_KIT_E_LISTEN);
    EXPECT_STREQ(tarnfold_kit_status_name(TARNFOLD_KIT_E_LISTEN), "TARNFOLD_KIT_E_LISTEN");
    EXPECT_EQ(tarnfold_kit_running(second.kit()), 0);
    // Its script log stays empty because the updater never ran. The recorder also shows no
    // callback at all, not even "finished".
    EXPECT_TRUE(second.Noted().empty()) << "no updater was started";
    EXPECT_TRUE(second.recorder().Lines().empty());
    // Waits for the first run to end, so it is not cut short when the kits are destroyed.
    ASSERT_TRUE(first.recorder().WaitFor("finished", RUN_TIMEOUT));
}

TEST(KitLink, RunsThatCannotStartSayWhy)
{
    FakeRun run("exit 0\n");
    // A missing updater path makes both a check and a reinstall fail to start, and leaves the kit
    // idle.
    tarnfold_kit_set_updater(run.kit(), (run.dir() / "no-such-updater").c_str());
    EXPECT_EQ(tarnfold_kit_check(run.kit(), 0), TARNFOLD_KIT_E_START);
    EXPECT_EQ(tarnfold_kit_reinstall(run.kit()), TARNFOLD_KIT_E_START);
    EXPECT_EQ(tarnfold_kit_running(run.kit()), 0);

    // A pool folder that others may write is refused, as the updater would.
    FakeRun shared("exit 0\n", "shared");
    // Makes a pool folder that every user may write (mode 777), which the next check must refuse.
    Shell("mkdir -p '" + shared.dir() / "open" + "' && chmod 777 '" + shared.dir() / "open" + "'");
    tarnfold_kit_set_pool_folder(shared.kit(), (shared.dir() / "open").c_str());
    EXPECT_EQ(tarnfold_kit_check(shared.kit(), 0), TARNFOLD_KIT_E_POOL);
    // Pool folders must be absolute paths.
    EXPECT_EQ(tarnfold_kit_set_pool_folder(shared.kit(), "relative/pool"), TARNFOLD_KIT_E_ARGUMENT);
    EXPECT_EQ(tarnfold_kit_check(nullptr, 0), TARNFOLD_KIT_E_ARGUMENT);
}

// The C++ layer: handlers get copies of every field, answers go through it.
TEST(KitLink, TheCppLayerDeliversCopiesAndAnswers)
{
    TempDir dir;
    const int port = FreePort();
    const std::string script = dir / "cpp.script";
    WriteFile(script, "send Request: Update ###NewVersion3.0###DescriptionNew.###Critical1###"
                      "MajorUpgrade1###Channelbeta###\nexpect\nsend Error: FileCorrupt ###\n"
                      "close\nexit 0\n");
    const std::string wrapper = dir / "updater";
    WriteFile(wrapper, "#!/bin/sh\nTARNFOLD_FAKE_UPDATER_SCRIPT='" + script +
                           "' TARNFOLD_FAKE_UPDATER_PORT=" + std::to_string(port) + " exec '" +
                           FAKE_UPDATER_PATH "' \"$@\"\n");
    chmod(wrapper.c_str(), 0755);

    std::mutex mutex;
    std::condition_variable done;
    kit::SUpdate found;
    kit::SResult result;
    std::vector<std::string> errors;
    bool bFinished = false;
    // The handlers below capture the mutex, found, result, errors and bFinished by reference.
    // Those are declared earlier, so they outlive the kit, which is destroyed first.
    kit::CKit kit(dir.path()); // after what its handlers use: it goes first
    kit::SHandlers handlers;
    handlers.onUpdateFound = [&](const kit::SUpdate& update)
    {
        std::lock_guard<std::mutex> lock(mutex);
        found = update;
        // For a critical update, skip is refused without closing the question: the following yes
        // on the same question is still accepted.
        EXPECT_EQ(kit.Answer(TARNFOLD_KIT_ANSWER_SKIP), TARNFOLD_KIT_E_ARGUMENT) << "critical";
        EXPECT_EQ(kit.Answer(TARNFOLD_KIT_ANSWER_YES), TARNFOLD_KIT_OK);
    };
    handlers.onError = [&](int code, const std::string& text)
    {
        std::lock_guard<std::mutex> lock(mutex);
        errors.push_back(std::to_string(code) + " " + text);
    };
    handlers.onFinished = [&](const kit::SResult& r)
    {
        std::lock_guard<std::mutex> lock(mutex);
        result = r;
        bFinished = true;
        done.notify_all();
    };
    ASSERT_EQ(kit.SetHandlers(handlers), TARNFOLD_KIT_OK);
    kit.SetUpdater(wrapper);
    kit.SetPort(static_cast<unsigned short>(port));
    kit.SetPoolFolder(dir / "pool");
    kit.SetDataFolder(dir / "data");
    ASSERT_EQ(kit.Check(), TARNFOLD_KIT_OK);
    std::unique_lock<std::mutex> lock(mutex);
    // The handlers take the same mutex, so everything they stored is complete once the predicate
    // sees bFinished.
    ASSERT_TRUE(done.wait_for(lock, RUN_TIMEOUT, [&] { return bFinished; }));
    EXPECT_EQ(found.strVersion, "3.0");
    EXPECT_EQ(found.strDescription, "New.");
    EXPECT_EQ(found.strChannel, "beta");
    EXPECT_TRUE(found.bNeedsAnswer);
    EXPECT_TRUE(found.bCritical);
    EXPECT_TRUE(found.bMajorUpgrade);
    EXPECT_FALSE(found.bRecall || found.bInformational || found.bNotSupported);
    // The error is reported as code 10 with the updater's raw message as its text.
    EXPECT_EQ(errors, (std::vector<std::string>{"10 Error: FileCorrupt ###"}));
    EXPECT_EQ(result.nOutcome, TARNFOLD_KIT_OUTCOME_FAILED);
    EXPECT_EQ(result.nExitStatus, 0);
    EXPECT_EQ(result.nSignal, 0);
    // The log holds only the arguments line and the yes answer; the refused skip sent nothing.
    EXPECT_EQ(ReadFile(script + ".log"), "args:\nUpdate: Yes\n");
}

long long TestClock(void* user)
{
    return static_cast<std::atomic<long long>*>(user)->load();
}

TEST(KitLink, AutomaticChecksStartWhenDueByTheClock)
{
    // A fixed "now" and one day in seconds, used with the kit's one-day interval.
    constexpr long long T0 = 1'800'000'000, DAY = 24 * 3600;
    FakeRun run("send CheckUpdate: no ###\nclose\nexit 0\n");
    std::atomic<long long> now{T0};
    // The data folder is made first so the schedule file can be written into it.
    Shell("mkdir -p '" + run.dir() / "data" + "'");
    // A last check two days before T0 makes a check due as soon as automatic checks are turned on.
    WriteFile(run.dir() / "data/kit-schedule.txt", "last-check " + std::to_string(T0 - 2 * DAY));
    tarnfold_kit_set_clock(run.kit(), TestClock, &now);
    // With no jitter the random delay is 0, so every due time is exact.
    tarnfold_kit_set_check_jitter(run.kit(), 0);
    // Counts finished runs by their no-update lines, since each scripted run ends without an
    // update.
    auto finishedRuns = [&]
    {
        size_t count = 0;
        for (const std::string& line : run.recorder().Lines())
            count += line == FINISHED_NO_UPDATE;
        return count;
    };

    // Due since a day: the check at start.
    ASSERT_EQ(tarnfold_kit_set_automatic_checks(run.kit(), 1), TARNFOLD_KIT_OK);
    ASSERT_TRUE(WaitUntil([&] { return finishedRuns() == 1; }, RUN_TIMEOUT))
        << run.recorder().Joined();
    // The finished check records the injected clock's time as the last check, writes it to the
    // schedule file and puts the next due time one interval later.
    EXPECT_EQ(tarnfold_kit_last_check(run.kit()), T0);
    EXPECT_EQ(ReadFile(run.dir() / "data/kit-schedule.txt"), "last-check 1800000000\n");
    EXPECT_EQ(tarnfold_kit_next_check(run.kit()), T0 + DAY);

    // Not yet due: nothing starts.
    now = T0 + DAY - 1;
    // Asks the kit to compare the clock with the due time; one second early, it must start
    // nothing.
    tarnfold_kit_poll_schedule(run.kit());
    // Leaves 300 ms in which a run started by mistake would show as running.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(tarnfold_kit_running(run.kit()), 0);
    EXPECT_EQ(finishedRuns(), 1u);

    // Due: the next check.
    now = T0 + DAY;
    // Exactly at the due time, the poll starts the second check.
    tarnfold_kit_poll_schedule(run.kit());
    ASSERT_TRUE(WaitUntil([&] { return finishedRuns() == 2; }, RUN_TIMEOUT))
        << run.recorder().Joined();
    EXPECT_EQ(tarnfold_kit_last_check(run.kit()), T0 + DAY);
    // Turned off so that no further check starts before the kit is destroyed.
    tarnfold_kit_set_automatic_checks(run.kit(), 0);
}

} // namespace
} // namespace tarnfold
