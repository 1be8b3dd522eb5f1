// The client application's answers against the question that is open: every
// answer at every point of a run, and the link closing at every point. The
// workers and the link are test doubles; the handlers, the state, the log
// and the reinstall save are the real code.
#include "tarnfold/app/UpdaterApp.h"

#include "tarnfold/core/Log.h"
#include "tarnfold/core/Thread.h"
#include "tarnfold/core/UpdateDirectory.h"
#include "tarnfold/core/TaskCodes.h"
#include "tarnfold/link/Messages.h"
#include "tarnfold/model/UpdateInfo.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace tarnfold
{

using namespace tarnfold_test;

namespace
{
class CIdleWorker : public CThread
{
protected:
    ExitCode Entry() override
    {
        while (!TestDestroy())
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return nullptr;
    }
};

// The tests' application objects check no signatures.
const CUpdateKeys NO_KEYS{std::string()};

class CAnswerTestApp : public CUpdaterApp
{
public:
    CAnswerTestApp() : CUpdaterApp(NO_KEYS) {}
    std::vector<int> started; // tasks whose worker was made

protected:
    CThread* NewWorker(int task) override
    {
        started.push_back(task);
        return new CIdleWorker;
    }
    bool SendToClient(const wxString&) override { return true; }
};

// The points of a run at which an answer can arrive.
enum EPoint
{
    AT_VERSION_CHECK,
    AT_UPDATE_QUESTION,
    AT_DOWNLOAD,
    AT_INSTALL_QUESTION,
    AT_INSTALL
};

const char* PointName(EPoint point)
{
    static const char* const names[] = {"version check", "update question", "download",
                                        "install question", "install"};
    return names[point];
}

class AnswerStateTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        Shell("mkdir -p '" + (m_dir / "home/Library/Application Support/Tarnfold2") + "'");
        WriteFile(m_dir / "manifest.xml",
                  "<update-info><general><version>2.0</version></general></update-info>");
        Fresh();
    }
    void TearDown() override
    {
        m_app.reset();
        CLog::Get()->CloseLog();
    }

    // A new application object, its run context laid out with the manifest
    // read, and a new log.
    void Fresh()
    {
        m_app.reset();
        wxAppConsole* previous = wxAppConsole::GetInstance();
        m_app = std::make_unique<CAnswerTestApp>();
        wxAppConsole::SetInstance(previous);
        CRunContext& context = m_app->GetContext();
        context.m_directory.Init(m_dir / "Client.app/Contents/MacOS/updater", m_dir / "home");
        ASSERT_TRUE(context.m_directory.CreateUpdateDirectory());
        ASSERT_TRUE(context.m_info.ReadFile(wxString::FromUTF8(m_dir / "manifest.xml"), false));
        ::unlink(Reinstall().c_str());
        CLog::Get()->CreateLog(wxString::FromUTF8(m_dir / "update.txt"));
    }

    void Event(int type, unsigned int code, unsigned long long value = 0)
    {
        CTaskEvent event(type, code, value);
        m_app->ProcessEvent(event);
    }
    void Answer(EAnswer answer) { Event(EVT_TASK_CONTROL, CONTROL_CLIENT_ANSWER, answer); }

    // Runs the sequence up to point, answering as the client would.
    void RunTo(EPoint point)
    {
        Event(EVT_TASK_COMPLETE, TASK_NONE);
        if (point >= AT_UPDATE_QUESTION)
            Event(EVT_TASK_COMPLETE, TASK_CHECKVERSION);
        if (point >= AT_DOWNLOAD)
            Answer(ANSWER_IS_YES);
        if (point >= AT_INSTALL_QUESTION)
            Event(EVT_TASK_COMPLETE, TASK_DOWNLOAD, 0);
        if (point >= AT_INSTALL)
            Answer(ANSWER_IS_NOW);
    }

    std::string Reinstall() const
    {
        return m_app->GetContext().m_directory.GetUpdateDirectory().ToStdString() + "reinstall.xml";
    }
    std::string LogText() const { return ReadFile(m_dir / "update.txt"); }

    TempDir m_dir;
    std::unique_ptr<CAnswerTestApp> m_app;
};

TEST_F(AnswerStateTest, TheOpenQuestionFollowsTheRun)
{
    const CUpdaterApp::EQuestion expected[] = {
        CUpdaterApp::QUESTION_NONE, CUpdaterApp::QUESTION_UPDATE, CUpdaterApp::QUESTION_NONE,
        CUpdaterApp::QUESTION_INSTALL, CUpdaterApp::QUESTION_NONE};
    for (EPoint point :
         {AT_VERSION_CHECK, AT_UPDATE_QUESTION, AT_DOWNLOAD, AT_INSTALL_QUESTION, AT_INSTALL})
    {
        SCOPED_TRACE(PointName(point));
        Fresh();
        RunTo(point);
        EXPECT_EQ(m_app->GetOpenQuestion(), expected[point]);
    }
}

// Every answer at every point: the workers started, whether the run ends,
// whether the answer was ignored (a log line), whether the update was
// stored for a reinstall.
TEST_F(AnswerStateTest, AnswersActOnlyAsTheOpenQuestionAllows)
{
    struct Case
    {
        EPoint point;
        EAnswer answer;
        std::vector<int> started; // every worker made, in order
        bool ends;
        bool ignored;
        bool stored;
    };
    const std::vector<int> check = {TASK_CHECKVERSION};
    const std::vector<int> download = {TASK_CHECKVERSION, TASK_DOWNLOAD};
    const std::vector<int> install = {TASK_CHECKVERSION, TASK_DOWNLOAD, TASK_INSTALL};
    const std::vector<int> again = {TASK_CHECKVERSION, TASK_DOWNLOAD, TASK_DOWNLOAD};
    const Case cases[] = {
        // Nothing asked yet: the version-check worker fills the manifest.
        {AT_VERSION_CHECK, ANSWER_IS_YES, check, false, true, false},
        {AT_VERSION_CHECK, ANSWER_IS_NOW, check, false, true, false},
        {AT_VERSION_CHECK, ANSWER_IS_DEALY, check, true, false, false},
        {AT_VERSION_CHECK, ANSWER_IS_OTHER, check, true, false, false},
        {AT_VERSION_CHECK, ANSWER_IS_SKIP, check, true, false, false},
        // "Now" before anything is downloaded counts as "Yes".
        {AT_UPDATE_QUESTION, ANSWER_IS_YES, download, false, false, false},
        {AT_UPDATE_QUESTION, ANSWER_IS_NOW, download, false, false, false},
        {AT_UPDATE_QUESTION, ANSWER_IS_DEALY, check, true, false, false},
        {AT_UPDATE_QUESTION, ANSWER_IS_OTHER, check, true, false, false},
        {AT_UPDATE_QUESTION, ANSWER_IS_SKIP, check, true, false, false},
        // The download worker writes the files.
        {AT_DOWNLOAD, ANSWER_IS_YES, download, false, true, false},
        {AT_DOWNLOAD, ANSWER_IS_NOW, download, false, true, false},
        {AT_DOWNLOAD, ANSWER_IS_DEALY, download, true, false, false},
        {AT_DOWNLOAD, ANSWER_IS_OTHER, download, true, false, false},
        {AT_DOWNLOAD, ANSWER_IS_SKIP, download, true, false, false},
        {AT_INSTALL_QUESTION, ANSWER_IS_YES, again, false, false, false},
        {AT_INSTALL_QUESTION, ANSWER_IS_NOW, install, false, false, false},
        {AT_INSTALL_QUESTION, ANSWER_IS_DEALY, download, true, false, true},
        {AT_INSTALL_QUESTION, ANSWER_IS_OTHER, download, true, false, false},
        {AT_INSTALL_QUESTION, ANSWER_IS_SKIP, download, true, false, false},
        // The install worker copies the files; it finishes in any case.
        {AT_INSTALL, ANSWER_IS_YES, install, false, true, false},
        {AT_INSTALL, ANSWER_IS_NOW, install, false, true, false},
        {AT_INSTALL, ANSWER_IS_DEALY, install, false, false, false},
        {AT_INSTALL, ANSWER_IS_OTHER, install, false, false, false},
        {AT_INSTALL, ANSWER_IS_SKIP, install, false, false, false},
    };
    const char* const answerNames[] = {"Yes", "Dealy", "Now", "other", "Skip"};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string(PointName(c.point)) + ", " + answerNames[c.answer]);
        Fresh();
        RunTo(c.point);
        const std::string logBefore = LogText();
        Answer(c.answer);
        EXPECT_EQ(m_app->started, c.started);
        EXPECT_EQ(m_app->IsExitRequested(), c.ends);
        const std::string logged = LogText().substr(logBefore.size());
        EXPECT_EQ(logged.find("ignored: no question is open") != std::string::npos, c.ignored)
            << logged;
        EXPECT_EQ(Exists(Reinstall()), c.stored);
        if (c.point == AT_INSTALL)
        {
            EXPECT_TRUE(m_app->HasWorker()) << "the install is never cut off";
            Event(EVT_TASK_COMPLETE, TASK_INSTALL, 0);
            EXPECT_TRUE(m_app->IsExitRequested());
            EXPECT_TRUE(m_app->IsInstallComplete());
        }
    }
}

TEST_F(AnswerStateTest, IgnoredAnswersAreLoggedByName)
{
    RunTo(AT_DOWNLOAD);
    Answer(ANSWER_IS_NOW);
    Answer(ANSWER_IS_YES);
    const std::string log = LogText();
    EXPECT_NE(log.find("answer \"Update: Now\" ignored: no question is open"), std::string::npos)
        << log;
    EXPECT_NE(log.find("answer \"Update: Yes\" ignored: no question is open"), std::string::npos)
        << log;
}

// The client application closing the link ends the run wherever it is,
// except that a running install finishes first.
TEST_F(AnswerStateTest, TheLinkClosingEndsTheRunButNotAnInstall)
{
    for (EPoint point :
         {AT_VERSION_CHECK, AT_UPDATE_QUESTION, AT_DOWNLOAD, AT_INSTALL_QUESTION, AT_INSTALL})
    {
        SCOPED_TRACE(PointName(point));
        Fresh();
        RunTo(point);
        Event(EVT_TASK_CONTROL, CONTROL_LINK_CLOSED);
        EXPECT_NE(LogText().find("the client application closed the link"), std::string::npos);
        EXPECT_EQ(m_app->GetOpenQuestion(), CUpdaterApp::QUESTION_NONE);
        EXPECT_FALSE(Exists(Reinstall()));
        if (point == AT_INSTALL)
        {
            EXPECT_FALSE(m_app->IsExitRequested());
            EXPECT_TRUE(m_app->HasWorker());
            Event(EVT_TASK_COMPLETE, TASK_INSTALL, 0);
            EXPECT_TRUE(m_app->IsInstallComplete());
        }
        else
        {
            EXPECT_FALSE(m_app->HasWorker()) << "the worker was stopped";
        }
        EXPECT_TRUE(m_app->IsExitRequested());
        // An answer that was still on its way does nothing more.
        Answer(ANSWER_IS_YES);
        EXPECT_EQ(m_app->started.back(), point == AT_INSTALL    ? TASK_INSTALL
                                         : point >= AT_DOWNLOAD ? TASK_DOWNLOAD
                                                                : TASK_CHECKVERSION);
    }
}
} // namespace

} // namespace tarnfold
