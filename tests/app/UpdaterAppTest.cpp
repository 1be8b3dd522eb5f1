// The application object's task sequence without processes: the worker
// starts and the link are replaced by test doubles, everything else (the
// handlers, the tables, the log lines) is the real code.
#include "tarnfold/app/UpdaterApp.h"

#include "tarnfold/core/Log.h"
#include "tarnfold/core/Thread.h"
#include "tarnfold/core/UpdateDirectory.h"
#include "tarnfold/core/TaskCodes.h"
#include "tarnfold/app/ErrorTexts.h"
#include "tarnfold/link/Messages.h"
#include "tarnfold/model/Settings.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <wx/filefn.h>
#include <wx/tokenzr.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace tarnfold
{

using namespace tarnfold_test;

namespace
{
// A worker that counts its rounds until it is asked to stop. Its suspend
// and resume hooks pause and resume it as the install worker's do (the pause
// takes effect in TestDestroy), and count their calls.
class CCountingWorker : public CThread
{
public:
    // Atomic because the worker thread increments it while the test thread polls it through
    // WaitUntil; a rise in this count is the test's only evidence that the thread is running.
    std::atomic<int> rounds{0};
    // The test checks these two counts to prove the application calls the hooks only when the
    // worker's state changes: a second suspend or resume leaves the count at 1.
    std::atomic<int> suspends{0};
    std::atomic<int> resumes{0};

    // The count goes up before Pause, so a call is recorded even when the thread has not yet
    // reached its next TestDestroy.
    void SuspendThread() override
    {
        ++suspends;
        Pause();
    }
    void ResumeThread() override
    {
        ++resumes;
        Resume();
    }

protected:
    // Each loop pass counts one round and sleeps about a millisecond, so rounds keep growing while
    // the thread runs and stop growing once it is paused or asked to stop.
    ExitCode Entry() override
    {
        while (!TestDestroy())
        {
            ++rounds;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return nullptr;
    }
};

// The tests' application objects check no signatures.
const CUpdateKeys NO_KEYS{std::string()};

// Only worker creation and the link are replaced. Every other member, including the event
// handlers, runs as the real CUpdaterApp.
class CTestUpdaterApp : public CUpdaterApp
{
public:
    CTestUpdaterApp() : CUpdaterApp(NO_KEYS) {}
    using CUpdaterApp::SetReinstall;

    // One entry per NewWorker call, in call order, so a test can compare the whole vector and
    // catch a task that starts twice or out of order.
    std::vector<int> started;   // tasks whose worker was made
    // Every text is recorded, even when the send fails, so a test can name the text that hit a
    // closed link.
    std::vector<wxString> sent; // every text handed to the link
    // SendToClient returns this value. Setting it to false makes the next send fail, and the tests
    // expect the run to end when that happens.
    bool linkUp = true;
    // Points at the most recent worker only. The application owns and deletes it, so the pointer
    // is read only while that worker still runs.
    CCountingWorker* lastWorker = nullptr; // owned by the application object

protected:
    CThread* NewWorker(int task) override
    {
        started.push_back(task);
        lastWorker = new CCountingWorker;
        return lastWorker;
    }
    // Records the text first and only then reports failure, which keeps sent complete whether the
    // link is up or down.
    bool SendToClient(const wxString& text) override
    {
        sent.push_back(text);
        return linkUp;
    }
};

// Splits the log into entries. Text before the first CR LF is dropped, and the last entry runs to
// the end of the file, so "\r\na\r\nb" gives {"a", "b"}.
std::vector<std::string> LogLines(const std::string& path)
{
    // Every entry is CR LF followed by its text.
    const std::string text = ReadFile(path);
    std::vector<std::string> lines;
    size_t pos = 0;
    while ((pos = text.find("\r\n", pos)) != std::string::npos)
    {
        // Skips the two separator bytes so the entry text starts after them; the next search then
        // begins inside that entry.
        pos += 2;
        const size_t next = text.find("\r\n", pos);
        lines.push_back(
            text.substr(pos, next == std::string::npos ? std::string::npos : next - pos));
    }
    return lines;
}

class UpdaterAppTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Constructing an application object may make it the toolkit's
        // instance; the test process keeps its own console application.
        wxAppConsole* previous = wxAppConsole::GetInstance();
        app = std::make_unique<CTestUpdaterApp>();
        wxAppConsole::SetInstance(previous);
        // Each test gets a fresh log file in its own temporary folder, so Log() shows only the
        // lines of that test.
        CLog::Get()->CreateLog(logPath);
    }
    // Also called by ErrorTableLogsSendsAndAborts, with SetUp, to get a new application object and
    // a new log for each case.
    void TearDown() override
    {
        // The application object is destroyed while the log is still open.
        app.reset();
        CLog::Get()->CloseLog();
    }

    // ProcessEvent handles the event synchronously, so its effects (started workers, sent texts,
    // the exit flag) can be checked as soon as the call returns.
    void Complete(unsigned int task, unsigned long long value = 0)
    {
        CTaskEvent event(EVT_TASK_COMPLETE, task, value);
        app->ProcessEvent(event);
    }
    void Control(unsigned int code, unsigned long long value = 0)
    {
        CTaskEvent event(EVT_TASK_CONTROL, code, value);
        app->ProcessEvent(event);
    }
    // The error id travels in the event's code slot, with a value of 0.
    void Error(unsigned int id)
    {
        CTaskEvent event(EVT_TASK_ERROR, id, 0);
        app->ProcessEvent(event);
    }
    // Runs the sequence up to the install request.
    void RunToInstallRequest()
    {
        // Starts the version-check worker and sends "Action: CheckVersion".
        Complete(TASK_NONE);
        // Sends the update request to the client.
        Complete(TASK_CHECKVERSION);
        // Stands for the client accepting the update: this starts the download worker and sends
        // "Action: Download".
        Complete(TASK_REQUESTUPDATE);
        // A result of 0 means a successful download, which sends "Request: Install" and leaves the
        // run waiting.
        Complete(TASK_DOWNLOAD, 0);
    }
    std::vector<std::string> Log() { return LogLines(logPath); }

    TempDir dir;
    // Declared after dir because members are initialised in declaration order; dir must already
    // exist to build this path.
    std::string logPath = dir / "update.txt";
    std::unique_ptr<CTestUpdaterApp> app;
};

TEST_F(UpdaterAppTest, FullSequenceSendsTextsLogsLinesAndStartsWorkersInOrder)
{
    RunToInstallRequest();
    EXPECT_FALSE(app->IsExitRequested()) << "the run waits for the install answer";
    // Stands for the client's install answer, which moves the run on to the install task.
    Control(CONTROL_GOTO_TASK, TASK_INSTALL);
    EXPECT_TRUE(app->IsInstallStarted());
    EXPECT_FALSE(app->IsExitRequested());
    Complete(TASK_INSTALL, 0);

    EXPECT_EQ(app->started, (std::vector<int>{TASK_CHECKVERSION, TASK_DOWNLOAD, TASK_INSTALL}));
    EXPECT_EQ(app->sent, (std::vector<wxString>{"Action: CheckVersion ###",
                                                "Request: Update ###NewVersion###Description###",
                                                "Action: Download ###", "Request: Install ###"}));
    // Lines logged after the install completes come last, so any extra line the handlers log would
    // break this exact match.
    EXPECT_EQ(Log(), (std::vector<std::string>{
                         "starting task: TASK_CHECKVERSION", "task complete: TASK_CHECKVERSION",
                         "starting task: TASK_DOWNLOAD", "begin run download",
                         "starting task: TASK_INSTALL", "task complete: TASK_INSTALL"}));
    EXPECT_TRUE(app->IsExitRequested());
    EXPECT_TRUE(app->IsInstallComplete());
    // The result is the value carried by the install completion, which is 0 here.
    EXPECT_EQ(app->GetResult(), 0);
}

TEST_F(UpdaterAppTest, ReinstallModeAnnouncesNothingAndGoesStraightToInstall)
{
    // In reinstall mode the version check still starts a worker, but nothing is sent, and the
    // install follows straight on without a download.
    app->SetReinstall(true);
    Complete(TASK_NONE);
    Control(CONTROL_GOTO_TASK, TASK_INSTALL);
    EXPECT_EQ(app->started, (std::vector<int>{TASK_CHECKVERSION, TASK_INSTALL}));
    EXPECT_TRUE(app->sent.empty());
}

TEST_F(UpdaterAppTest, FailedInstallIsNotComplete)
{
    RunToInstallRequest();
    Control(CONTROL_GOTO_TASK, TASK_INSTALL);
    // A non-zero completion value becomes the result and ends the run, but the install is not
    // marked complete.
    Complete(TASK_INSTALL, 1);
    EXPECT_TRUE(app->IsExitRequested());
    EXPECT_FALSE(app->IsInstallComplete());
    EXPECT_EQ(app->GetResult(), 1);
}

TEST_F(UpdaterAppTest, FailedDownloadSendsErrorAndEndsTheRun)
{
    Complete(TASK_NONE);
    Complete(TASK_CHECKVERSION);
    Complete(TASK_REQUESTUPDATE);
    ASSERT_TRUE(app->HasWorker());
    Complete(TASK_DOWNLOAD, 0x100000001ULL); // low 32 bits: 1
    EXPECT_EQ(app->sent.back(), "Error: Downloading ###");
    // The result is 1, not the full 64-bit value, so only the low word of the completion value
    // counts.
    EXPECT_EQ(app->GetResult(), 1);
    EXPECT_TRUE(app->IsExitRequested());
    EXPECT_FALSE(app->HasWorker()) << "the abort stops and deletes the worker";
}

TEST_F(UpdaterAppTest, LinkDownAtEachRequestEndsTheRun)
{
    // The update request: abort.
    Complete(TASK_NONE);
    // The link is switched off only after the first announcement, so the send that fails is the
    // update request.
    app->linkUp = false;
    Complete(TASK_CHECKVERSION);
    EXPECT_TRUE(app->IsExitRequested());
    EXPECT_FALSE(app->HasWorker());
}

TEST_F(UpdaterAppTest, LinkDownAtTheInstallRequestEndsTheRun)
{
    Complete(TASK_NONE);
    Complete(TASK_CHECKVERSION);
    Complete(TASK_REQUESTUPDATE);
    // This time the link fails only at the install request, after the download has finished.
    app->linkUp = false;
    Complete(TASK_DOWNLOAD, 0);
    EXPECT_EQ(app->sent.back(), "Request: Install ###");
    EXPECT_TRUE(app->IsExitRequested());
}

TEST_F(UpdaterAppTest, FailedAnnouncementRequestsExitButStillStartsTheWorker)
{
    // The very first send, the version-check announcement, fails here. The exit flag is set, yet
    // the worker is still made and kept.
    app->linkUp = false;
    Complete(TASK_NONE);
    EXPECT_TRUE(app->IsExitRequested());
    EXPECT_EQ(app->started, (std::vector<int>{TASK_CHECKVERSION}));
    EXPECT_TRUE(app->HasWorker());
}

TEST_F(UpdaterAppTest, AbortDuringInstallLetsTheInstallFinish)
{
    RunToInstallRequest();
    Control(CONTROL_GOTO_TASK, TASK_INSTALL);
    // An abort during the install leaves the exit flag unset and keeps the worker, until the
    // install's own completion arrives.
    Control(CONTROL_ABORT);
    EXPECT_FALSE(app->IsExitRequested());
    EXPECT_TRUE(app->HasWorker()) << "the install is not cut off";
    Complete(TASK_INSTALL, 0);
    EXPECT_TRUE(app->IsExitRequested());
    EXPECT_TRUE(app->IsInstallComplete());
}

TEST_F(UpdaterAppTest, GotoTaskNotAboveTheCurrentOneHasNoEffect)
{
    RunToInstallRequest();
    Control(CONTROL_GOTO_TASK, TASK_INSTALL);
    Control(CONTROL_GOTO_TASK, TASK_INSTALL); // a second "Update: Now"
    // A goto to a task below the current one also starts nothing, so the current task stays
    // TASK_INSTALL.
    Control(CONTROL_GOTO_TASK, TASK_DOWNLOAD);
    EXPECT_EQ(app->started, (std::vector<int>{TASK_CHECKVERSION, TASK_DOWNLOAD, TASK_INSTALL}));
    EXPECT_EQ(app->GetCurrentTask(), TASK_INSTALL);
}

TEST_F(UpdaterAppTest, ControlCodesWithoutCommandsDoNothing)
{
    Complete(TASK_NONE);
    // These codes have no command behind them, and the completions of TASK_SELECTSECTIONS and 42
    // that follow are ignored too, so the run stays at the version check with a single worker.
    for (unsigned int code : {2u, 3u, 9u, 100u})
        Control(code);
    Complete(TASK_SELECTSECTIONS);
    Complete(42);
    EXPECT_FALSE(app->IsExitRequested());
    EXPECT_EQ(app->GetCurrentTask(), TASK_CHECKVERSION);
    EXPECT_EQ(app->started.size(), 1u);
}

TEST_F(UpdaterAppTest, SuspendAndResumeReachTheWorker)
{
    using namespace std::chrono_literals;
    // With no worker yet, this suspend must leave no trace and must not crash.
    Control(CONTROL_SUSPEND); // no worker yet: nothing to suspend
    Complete(TASK_NONE);
    CCountingWorker* worker = app->lastWorker;
    ASSERT_NE(worker, nullptr);
    // Waits until the thread has run at least once, so the pause is tried on a thread that is
    // really running.
    ASSERT_TRUE(WaitUntil([&] { return worker->rounds > 0; }, 10s)) << "the worker never ran";

    Control(CONTROL_SUSPEND);
    EXPECT_EQ(worker->suspends.load(), 1);
    EXPECT_TRUE(worker->IsPaused());
    Control(CONTROL_SUSPEND); // paused already: not asked again
    EXPECT_EQ(worker->suspends.load(), 1);

    Control(CONTROL_RESUME);
    EXPECT_EQ(worker->resumes.load(), 1);
    EXPECT_FALSE(worker->IsPaused());
    // Counting rounds from this point proves the thread really runs again, not just that the
    // paused flag was cleared.
    const int before = worker->rounds;
    EXPECT_TRUE(WaitUntil([&] { return worker->rounds > before; }, 10s))
        << "the resumed worker does not run on";
    Control(CONTROL_RESUME); // running: nothing to resume
    EXPECT_EQ(worker->resumes.load(), 1);

    // Exit sets the flag but leaves the worker in place.
    Control(CONTROL_EXIT);
    EXPECT_TRUE(app->IsExitRequested());
    EXPECT_TRUE(app->HasWorker()) << "exit alone does not stop the worker; the end of the run does";
}

TEST_F(UpdaterAppTest, ErrorTableLogsSendsAndAborts)
{
    struct Case
    {
        unsigned int id;
        const char* logLine;
        const char* text;
    };
    const Case cases[] = {
        {ERROR_UNKNOWN, "ERROR: unknown error", "Error: Unknown ###"},
        {ERROR_NOCONNECTION, "ERROR: no connection", "Error: NoConnection ###"},
        {ERROR_SERVERERROR, "ERROR: server error", "Error: ServerError ###"},
        {ERROR_NODISKSPACE, "ERROR: no disk space", "Error: NoDiskSpace ###"},
        {ERROR_FILENOTFOUND, "ERROR: file not found", "Error: FileNotFound ###"},
        {ERROR_COPYFILE, "ERROR: copy file", "Error: CopyFile ###"},
        {ERROR_DOWNLOADFILE, "ERROR: download file", "Error: DownloadFile ###"},
        {ERROR_DELETEFILE, "ERROR: delete file", "Error: DeleteFile ###"},
        {ERROR_RUNFILE, "ERROR: run file", "Error: RunFile ###"},
        {ERROR_CLOSEAPP, "ERROR: close application", "Error: CloseApp ###"},
        {ERROR_FILECORRUPT, "ERROR: file corrupt", "Error: FileCorrupt ###"},
        {ERROR_NONEWVERSION, "ERROR: No new version is found", "CheckUpdate: no ###"},
        {ERROR_WRITEFILE, "ERROR: write file", "Error: WriteFile ###"},
        {ERROR_UNZIPFILE, "ERROR: unzip file", "Error: UnzipFile ###"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.id);
        // A fresh application object and log for every case, so Log().back() and sent.back()
        // belong to this case only.
        TearDown();
        SetUp();
        // Starts a worker so the case can also check that the error's abort removes it.
        Complete(TASK_NONE);
        Error(c.id);
        EXPECT_EQ(Log().back(), c.logLine);
        EXPECT_EQ(app->sent.back(), c.text);
        EXPECT_TRUE(app->IsExitRequested());
        EXPECT_FALSE(app->HasWorker());
    }
}

TEST_F(UpdaterAppTest, ErrorAboveTheTableOnlyAborts)
{
    Complete(TASK_NONE);
    const size_t sentBefore = app->sent.size();
    const size_t logBefore = Log().size();
    Error(14);
    EXPECT_EQ(app->sent.size(), sentBefore);
    EXPECT_EQ(Log().size(), logBefore);
    EXPECT_TRUE(app->IsExitRequested());
    // Id 14 has no entry in the error table: nothing is logged or sent, but the run is still
    // aborted.
    EXPECT_EQ(FindErrorText(14), nullptr);
}

TEST_F(UpdaterAppTest, SendMessageCarriesItsOwnText)
{
    // As the pending-event queue does: the queued clone outlives the
    // sender's event and text.
    std::unique_ptr<wxEvent> queued;
    {
        wxString text = L"Custom: t\u00e9xt ###";
        CTaskEvent event(EVT_TASK_CONTROL, CONTROL_SEND_MESSAGE, 0);
        event.SetString(text);
        // The clone must hold its own copy of the string, since the original event and text go
        // away when this block ends.
        queued.reset(event.Clone());
        // Overwriting the text after cloning proves the clone does not share the sender's buffer.
        text = "overwritten";
    }
    app->ProcessEvent(*queued);
    ASSERT_EQ(app->sent.size(), 1u);
    EXPECT_EQ(app->sent[0], L"Custom: t\u00e9xt ###");
    EXPECT_FALSE(app->IsExitRequested());

    app->linkUp = false;
    // The same queued event is processed again with the link down, and this time the failed send
    // ends the run.
    app->ProcessEvent(*queued);
    EXPECT_TRUE(app->IsExitRequested()) << "a failed send ends the run";
}

TEST_F(UpdaterAppTest, SendMessageInReinstallModeIsDropped)
{
    app->SetReinstall(true);
    // Even with the link down the run goes on, because in reinstall mode the text is never handed
    // to the link.
    app->linkUp = false;
    CTaskEvent event(EVT_TASK_CONTROL, CONTROL_SEND_MESSAGE, 0);
    event.SetString("dropped ###");
    app->ProcessEvent(event);
    EXPECT_TRUE(app->sent.empty());
    EXPECT_FALSE(app->IsExitRequested());
}

TEST(UpdaterAppTexts, UpdateRequestIsAPlainConcatenation)
{
    // The "###" inside the description is copied as it is, not escaped, which is what "plain
    // concatenation" means here.
    EXPECT_EQ(BuildUpdateRequest<wxString>("2.0.1", "New ### things"),
              "Request: Update ###NewVersion2.0.1###DescriptionNew ### things###");
    EXPECT_EQ(BuildUpdateRequest<wxString>("", ""),
              "Request: Update ###NewVersion###Description###");
}

TEST(UpdaterAppTexts, ReleaseFieldsAndInfoTexts)
{
    // Without any release field the text is the one of old, byte for byte.
    EXPECT_EQ(BuildUpdateRequest<wxString>("2.0", "d", false, false, ""),
              BuildUpdateRequest<wxString>("2.0", "d"));
    EXPECT_EQ(BuildUpdateRequest<wxString>("2.0", "d", true, true, "beta"),
              "Request: Update ###NewVersion2.0###Descriptiond###Critical1###MajorUpgrade1###"
              "Channelbeta###");
    // Only the fields that are set are appended, each as name, value and "###", in the order
    // Critical, MajorUpgrade, Channel.
    EXPECT_EQ(BuildUpdateRequest<wxString>("2.0", "d", false, true, ""),
              "Request: Update ###NewVersion2.0###Descriptiond###MajorUpgrade1###");
    EXPECT_EQ(BuildInfoUpdate<wxString>("2.0", "d", "https://x/n"),
              "Info: Update ###NewVersion2.0###Descriptiond###Linkhttps://x/n###");
    EXPECT_EQ(BuildNotSupported<wxString>("3.0", "this release needs macOS 13.0 or later"),
              "Info: NotSupported ###NewVersion3.0###Reasonthis release needs macOS 13.0 or "
              "later###");
    EXPECT_EQ(ClassifyAnswer("Update: Skip"), ANSWER_IS_SKIP);
    // When the text holds both "Skip" and "Yes", Yes is the answer returned.
    EXPECT_EQ(ClassifyAnswer("Update: Skip ### Update: Yes"), ANSWER_IS_YES);
    // The match is case-sensitive: lower-case text is classed as other.
    EXPECT_EQ(ClassifyAnswer("update: skip"), ANSWER_IS_OTHER);
}

// Options in "--name=value" form are removed from any position, and the remaining arguments keep
// their order. "--channels=" counts as given with an empty list, while a separate "--channels
// beta" is not recognised and stays in place.
TEST(UpdaterAppCommandLine, ReleaseOptionsAreTakenOutWhereverTheyStand)
{
    struct Case
    {
        std::vector<const char*> args;
        bool channelsGiven;
        const char* channels;
        bool userCheck;
        std::vector<const char*> rest;
    };
    const Case cases[] = {
        {{"updater"}, false, "", false, {"updater"}},
        {{"updater", "--channels=beta,nightly"}, true, "beta,nightly", false, {"updater"}},
        {{"updater", "--channels="}, true, "", false, {"updater"}},
        {{"updater", "--user-check", "Reinstall"}, false, "", true, {"updater", "Reinstall"}},
        {{"updater", "ProxyHost=p,Port=1,Type=HTTP", "--channels=b", "--user-check"},
         true,
         "b",
         true,
         {"updater", "ProxyHost=p,Port=1,Type=HTTP"}},
        {{"updater", "--channels", "beta"}, false, "", false, {"updater", "--channels", "beta"}},
    };
    for (const Case& c : cases)
    {
        std::vector<wxString> args(c.args.begin(), c.args.end());
        const CUpdaterApp::CReleaseOptions options = CUpdaterApp::TakeReleaseOptions(args);
        EXPECT_EQ(options.m_bChannelsGiven, c.channelsGiven);
        EXPECT_EQ(options.m_strChannels, c.channels);
        EXPECT_EQ(options.m_bUserCheck, c.userCheck);
        EXPECT_EQ(args, std::vector<wxString>(c.rest.begin(), c.rest.end()));
    }
}

// Exactly one plain parameter is accepted, and its case is kept. "--" lets a value that starts
// with "-" through, while two parameters, none, or an option give false and leave the parameter
// empty.
TEST(UpdaterAppCommandLine, OneParameterOrNothing)
{
    struct Case
    {
        std::vector<const char*> args;
        bool parsed;
        const char* parameter;
    };
    const Case cases[] = {
        {{"updater", "Reinstall"}, true, "Reinstall"},
        {{"updater", "reinstall"}, true, "reinstall"},
        {{"updater", "ProxyHost=127.0.0.1,Port=3128,Type=HTTP"},
         true,
         "ProxyHost=127.0.0.1,Port=3128,Type=HTTP"},
        {{"updater", "--", "-x"}, true, "-x"},
        {{"updater", "a", "b"}, false, ""},
        {{"updater", "-x"}, false, ""},
        {{"updater", "-h"}, false, ""},
        {{"updater", "--help"}, false, ""},
        {{"updater"}, false, ""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.args.size() > 1 ? c.args[1] : "(none)");
        std::vector<wxString> strings(c.args.begin(), c.args.end());
        // Built like a C argv: each pointer comes from a wxString in strings, which outlives the
        // call, and the array ends with a null entry.
        std::vector<wxChar*> argv;
        for (auto& s : strings)
            argv.push_back(const_cast<wxChar*>(s.wc_str()));
        argv.push_back(nullptr);
        wxString parameter;
        EXPECT_EQ(
            CUpdaterApp::ParseCommandLine(static_cast<int>(strings.size()), argv.data(), parameter),
            c.parsed);
        EXPECT_EQ(parameter, c.parameter);
    }
}

TEST(UpdaterAppSettings, ResourcePathIsBesideTheExecutableFolder)
{
    // The path is joined from the executable folder with "..", not normalised.
    EXPECT_EQ(CUpdaterApp::GetResourceSettingsPath("/A/Client.app/Contents/MacOS/updater"),
              "/A/Client.app/Contents/MacOS/../Resources/update/settings.xml");
}

std::string SettingsXml(const std::string& version)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<update-settings>\n"
           "<updater><runmode>full</runmode><logo>%updaterres%logo.bmp</logo>"
           "<header>%updaterres%header.bmp</header></updater>\n"
           "<updateinfo><servertimeout>5000</servertimeout></updateinfo>\n"
           "<application><name>Tarnfold</name><version>" +
           version + "</version></application>\n</update-settings>\n";
}

// A shipped file without the optional updater/updateinfo elements, as the
// publishing guide's example.
std::string IncompleteSettingsXml(const std::string& version)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<update-settings>\n"
           "<updater><runmode>full</runmode></updater>\n"
           "<application><name>Tarnfold</name><version>" +
           version + "</version></application>\n</update-settings>\n";
}

// A file cut short, as a crash or a full disk leaves it.
std::string Truncated(const std::string& xml)
{
    // Keeps the first half of the bytes, so the closing tags are missing and the XML cannot be
    // parsed.
    return xml.substr(0, xml.size() / 2);
}

// A bundle Client.app and a home folder in dir, the layout initialised for
// them and its update folder made; that folder's path, or "" on a failure.
std::string MakeBundleLayout(const TempDir& dir, CUpdateDirectory& layout)
{
    // The trailing slash matters: callers append file names straight to the returned path.
    const std::string update = dir / "home/Library/Application Support/Tarnfold2/update/";
    if (Shell("mkdir -p '" + update + "' '" + dir.path() +
              "/Client.app/Contents/Resources/update' '" + dir.path() +
              "/Client.app/Contents/MacOS'") != 0)
        return "";
    layout.Init(dir / "Client.app/Contents/MacOS/updater", dir / "home");
    return layout.CreateUpdateDirectory() ? update : "";
}

TEST(UpdaterAppSettings, ShippedFileSeedsRefreshesOrRepairsTheInstalledOne)
{
    const std::string SHIPPED_PATH = "/Client.app/Contents/Resources/update/settings.xml";
    struct Case
    {
        const char* label;
        // The cases fill the fields in order: label, installed and shipped contents, the version
        // expected, and the log line.
        std::string installed; // empty: no installed file
        std::string shipped;
        const char* expected; // the version read; nullptr: the installed file stays unreadable
        std::string logLine;  // logged by the refresh; empty: nothing
    };
    const Case cases[] = {
        {"seeded", "", SettingsXml("1.0.0.0"), "1.0.0.0", ""},
        {"the shipped one is newer", SettingsXml("1.0.0.0"), SettingsXml("1.2.0.0"), "1.2.0.0", ""},
        {"the installed one is newer: kept", SettingsXml("1.3.0.0"), SettingsXml("1.2.0.0"),
         "1.3.0.0", ""},
        {"equal: kept", SettingsXml("1.2.0.0"), SettingsXml("1.2.0.0"), "1.2.0.0", ""},
        {"numeric components", SettingsXml("1.10.0.0"), SettingsXml("1.9.0.0"), "1.10.0.0", ""},
        {"an incomplete shipped file never resets a newer recorded version", SettingsXml("2.0.0.0"),
         IncompleteSettingsXml("1.0.0.0"), "2.0.0.0", ""},
        {"an incomplete newer shipped file still refreshes", SettingsXml("2.0.0.0"),
         IncompleteSettingsXml("3.0.0.0"), "3.0.0.0", ""},
        {"an installed file cut short is replaced by the shipped one",
         Truncated(SettingsXml("2.0.0.0")), SettingsXml("1.0.0.0"), "1.0.0.0",
         "settings.xml could not be read: replaced by @" + SHIPPED_PATH},
        {"both unreadable: the installed file stays", Truncated(SettingsXml("2.0.0.0")),
         Truncated(SettingsXml("1.0.0.0")), nullptr,
         "settings.xml could not be read, and @" + SHIPPED_PATH + " cannot replace it"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.label);
        TempDir dir;
        CUpdateDirectory layout;
        const std::string update = MakeBundleLayout(dir, layout);
        ASSERT_FALSE(update.empty());
        CSettings settings(layout);
        // The log goes into the update folder's temp subfolder; it is closed at 1012 so its whole
        // text can be read back.
        CLog::Get()->CreateLog(update + "temp/update.txt");
        const std::string shipped = dir.path() + SHIPPED_PATH;
        const std::string installed = update + "settings.xml";
        WriteFile(shipped, c.shipped);
        if (!c.installed.empty())
            WriteFile(installed, c.installed);

        const std::string resource =
            CUpdaterApp::GetResourceSettingsPath(dir / "Client.app/Contents/MacOS/updater")
                .utf8_string();
        // Compares the installed file with the shipped one and rewrites the installed file only
        // when the case says so; the shipped file stays untouched.
        CUpdaterApp::RefreshSettings(settings, installed, resource);
        CLog::Get()->CloseLog();

        // An '@' in the expected line stands for the resource path. That path contains "MacOS/..",
        // so the replace covers the '@' plus the length of SHIPPED_PATH with the real path.
        std::string logLine = c.logLine;
        if (const size_t at = logLine.find('@'); at != std::string::npos)
            logLine.replace(at, SHIPPED_PATH.size() + 1, resource);
        // Either the file is empty or it holds exactly one entry, written as CR LF and then the
        // text.
        EXPECT_EQ(ReadFile(update + "temp/update.txt"), logLine.empty() ? "" : "\r\n" + logLine);
        EXPECT_EQ(ReadFile(shipped), c.shipped) << "the shipped file is never written";
        // A second object reads from disk, proving the written file itself holds the expected
        // version and not just the in-memory settings.
        CSettings check(layout);
        if (!c.expected)
        {
            EXPECT_FALSE(check.ReadFile(installed));
            continue;
        }
        EXPECT_EQ(settings.GetAppVersion(), c.expected);
        ASSERT_TRUE(check.ReadFile(installed));
        EXPECT_EQ(check.GetAppVersion(), c.expected);
        // No draft file may be left in the update folder after the refresh, whether or not the
        // installed file was rewritten.
        EXPECT_FALSE(Exists(update + ".settings.xml.tarnfold-draft"));
    }
}

TEST(UpdaterAppSettings, TheUsersReleaseChoicesOutliveANewerShippedCopy)
{
    TempDir dir;
    CUpdateDirectory layout;
    const std::string update = MakeBundleLayout(dir, layout);
    ASSERT_FALSE(update.empty());
    CSettings settings(layout);
    const std::string installed = update + "settings.xml";
    WriteFile(installed, SettingsXml("1.0.0.0"));
    ASSERT_TRUE(settings.ReadFile(installed));
    // Channels, a skipped and a failed version, and the install id are recorded in the installed
    // file before the newer shipped copy arrives.
    ASSERT_TRUE(settings.RecordChannels({"beta"}));
    ASSERT_TRUE(settings.RecordSkippedVersion("1.5.0.0"));
    ASSERT_TRUE(settings.RecordFailedVersion("1.6.0.0"));
    const std::string id = settings.EnsureInstallId();
    const std::string resource =
        CUpdaterApp::GetResourceSettingsPath(dir / "Client.app/Contents/MacOS/updater")
            .utf8_string();
    WriteFile(resource, SettingsXml("2.0.0.0"));

    // A new object, so the choices it reports come from the refreshed file on disk and not from
    // the object that recorded them.
    CSettings refreshed(layout);
    CUpdaterApp::RefreshSettings(refreshed, installed, resource);
    EXPECT_EQ(refreshed.GetAppVersion(), "2.0.0.0");
    EXPECT_EQ(refreshed.GetChannels(), std::vector<std::string>{"beta"});
    EXPECT_EQ(refreshed.GetSkippedVersions(), std::vector<std::string>{"1.5.0.0"});
    EXPECT_EQ(refreshed.GetFailedVersions(), std::vector<std::string>{"1.6.0.0"});
    EXPECT_EQ(refreshed.GetInstallId(), id);
}

TEST(UpdaterAppSettings, MissingShippedFileKeepsWhatIsThere)
{
    TempDir dir;
    const std::string update = dir / "home/Library/Application Support/Tarnfold2/update/";
    ASSERT_EQ(Shell("mkdir -p '" + update + "'"), 0);
    CUpdateDirectory layout;
    layout.Init(dir / "Client.app/Contents/MacOS/updater", dir / "home");
    ASSERT_TRUE(layout.CreateUpdateDirectory());
    CSettings settings(layout);
    WriteFile(update + "settings.xml", SettingsXml("3.1.0.0"));
    // The shipped path names a file that does not exist. The installed file is still read, and its
    // version stays as it was.
    CUpdaterApp::RefreshSettings(settings, update + "settings.xml", dir / "nowhere/settings.xml");
    EXPECT_EQ(settings.GetAppVersion(), "3.1.0.0");
}
} // namespace

} // namespace tarnfold
