// The install task's walk over the manifest: copy rules, progress points and
// percentages, failures and their single log line, the completion event.
#include "InstallFixture.h"
#include "InstallReference.h"

#include "tarnfold/core/Sha256.h"

#include "tarnfold/core/TaskEvent.h"
#include "tarnfold/core/TaskCodes.h"
#include "tarnfold/install/Install.h"
#include "tarnfold/model/UntrustedXml.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>

namespace tarnfold
{

using install_test::ChmodAction;
using install_test::CopyAction;
using install_test::DeleteAction;
using install_test::DownloadAction;
using install_test::FileEntry;
using install_test::InstallTest;
using install_test::Mode;
using install_test::Size;
using tarnfold_test::EventRecorder;
using tarnfold_test::RecordedEvent;

namespace
{
constexpr long long MIB = 1048576;

std::vector<unsigned int> Codes(const std::vector<RecordedEvent>& events, int type)
{
    std::vector<unsigned int> codes;
    for (const auto& e : events)
        if (e.type == type)
            codes.push_back(e.code);
    return codes;
}

// Runs the task as the application does: its own thread, Entry, Wait.
void RunTask(CInstall& task)
{
    ASSERT_EQ(task.Run(), wxTHREAD_NO_ERROR);
    task.Wait();
}

bool Climbs(const std::vector<unsigned int>& codes)
{
    for (size_t i = 1; i < codes.size(); ++i)
        if (codes[i] <= codes[i - 1])
            return false;
    return true;
}

// ---- copy rules -----------------------------------------------------------

struct CopyRuleCase
{
    const char* name;
    bool targetExists;
    bool folderExists;
    bool overwrite;
    bool copied;        // the target ends with the new content
    bool folderCreated; // for a missing folder
};

const CopyRuleCase COPY_RULES[] = {
    {"MissingFolderOverwrite", false, false, true, true, true},
    {"MissingFolderKeep", false, false, false, false, false},
    {"NewTargetKeep", false, true, false, true, false},
    {"ExistingTargetKeep", true, true, false, false, false},
    {"ExistingTargetOverwrite", true, true, true, true, false},
};

class CopyRules : public InstallTest, public ::testing::WithParamInterface<CopyRuleCase>
{
};

// A 3 MiB source is worth 30 points; every case counts as success.
TEST_P(CopyRules, KeepExistingAndMissingFolder)
{
    const CopyRuleCase c = GetParam();
    const std::string source = Path("new.bin");
    const std::string folder = Path(c.folderExists ? "app" : "missing/deeper");
    const std::string target = folder + "/app.bin";
    install_test::WritePattern(source, 3 * MIB, 'n');
    if (c.folderExists)
    {
        ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    }
    if (c.targetExists)
        tarnfold_test::WriteFile(target, "old");
    ASSERT_TRUE(Load({FileEntry("app.bin", {CopyAction(source, target, c.overwrite)})}));

    EventRecorder recorder;
    CInstall task = NewInstall();
    EXPECT_EQ(task.GetTotalPoints(), 30);
    EXPECT_TRUE(task.InstallFile(0));
    EXPECT_EQ(task.GetError(), 0);
    EXPECT_TRUE(ErrorLines().empty());

    const auto events = recorder.Events();
    const auto filePercents = Codes(events, EVT_UPDATE_FILEPROGRESS);
    if (c.copied)
    {
        EXPECT_EQ(tarnfold_test::ReadFile(target), tarnfold_test::ReadFile(source));
        EXPECT_EQ(task.GetDonePoints(), 30);
        ASSERT_FALSE(filePercents.empty());
        EXPECT_TRUE(Climbs(filePercents));
        EXPECT_EQ(filePercents.back(), 100u);
        EXPECT_EQ(Codes(events, EVT_UPDATE_TOTALROGRESS).back(), 100u);
    }
    else
    {
        EXPECT_EQ(tarnfold_test::Exists(folder), c.folderExists);
        if (c.targetExists)
        {
            EXPECT_EQ(tarnfold_test::ReadFile(target), "old");
        }
        EXPECT_TRUE(events.empty()) << "a skipped copy posts nothing";
    }
    if (!c.folderExists && c.folderCreated)
    {
        EXPECT_TRUE(tarnfold_test::Exists(Path("missing/deeper")));
    }
    EXPECT_FALSE(
        tarnfold_test::Exists(CInstall::GetDraftPath(wxString::FromUTF8(target)).ToStdString()));
}

INSTANTIATE_TEST_SUITE_P(Table, CopyRules, ::testing::ValuesIn(COPY_RULES),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- progress ---------------------------------------------------------------

using InstallProgress = InstallTest;

TEST_F(InstallProgress, EmptySourceGivesEmptyTargetAndNoProgress)
{
    tarnfold_test::WriteFile(Path("empty"), "");
    ASSERT_TRUE(Load({FileEntry("empty", {CopyAction(Path("empty"), Path("out/empty"), true)})}));
    EventRecorder recorder;
    CInstall task = NewInstall();
    task.InstallFile(0);
    EXPECT_EQ(task.GetError(), 0);
    EXPECT_EQ(Size(Path("out/empty")), 0);
    EXPECT_TRUE(recorder.Events().empty());
}

// 21474837 bytes: the last step is past the 32-bit-safe limit and uses the
// coarse formula, (bytes / 10000) / (length / 1000000), capped at 100.
// 39999999 bytes: the coarse formula reaches 100 before the end; it must
// still be reported once only.
TEST_F(InstallProgress, CoarsePercentReachesExactlyHundred)
{
    for (long long length : {21474837LL, 39999999LL})
    {
        SCOPED_TRACE(length);
        const std::string source = Path("big.bin");
        tarnfold_test::WriteFile(source, "");
        ASSERT_EQ(::truncate(source.c_str(), length), 0);
        ASSERT_TRUE(Load({FileEntry("big", {CopyAction(source, Path("big.out"), true)})}));
        EventRecorder recorder;
        CInstall task = NewInstall();
        task.InstallFile(0);
        EXPECT_EQ(task.GetError(), 0);
        EXPECT_EQ(Size(Path("big.out")), length);
        const auto events = recorder.Events();
        const auto filePercents = Codes(events, EVT_UPDATE_FILEPROGRESS);
        ASSERT_FALSE(filePercents.empty());
        EXPECT_TRUE(Climbs(filePercents));
        EXPECT_EQ(filePercents.back(), 100u);
        EXPECT_EQ(task.GetDonePoints(), 50);
        EXPECT_EQ(Codes(events, EVT_UPDATE_TOTALROGRESS).back(), 100u);
    }
}

// Points follow the bytes: a 1 MiB file (10 points) then a 3 MiB file (30
// points): total percent 25 after the first, then climbs to 100; file percent
// restarts for the second file; the value is the current file's name.
TEST_F(InstallProgress, TotalPercentWeighsFilesByPoints)
{
    install_test::WritePattern(Path("a"), MIB, 'a');
    install_test::WritePattern(Path("b"), 3 * MIB, 'b');
    ASSERT_TRUE(Load({FileEntry("first", {CopyAction(Path("a"), Path("a.out"), true)}),
                      FileEntry("second", {DeleteAction(Path("nothing")),
                                           CopyAction(Path("b"), Path("b.out"), true)})}));
    EventRecorder recorder;
    CInstall task = NewInstall();
    EXPECT_EQ(task.GetTotalPoints(), 40);
    task.InstallFile(0);
    const auto events = recorder.Events();

    std::vector<unsigned int> totals = Codes(events, EVT_UPDATE_TOTALROGRESS);
    ASSERT_FALSE(totals.empty());
    EXPECT_EQ(totals.front(), 25u);
    EXPECT_TRUE(Climbs(totals));
    EXPECT_EQ(totals.back(), 100u);

    std::vector<unsigned int> files = Codes(events, EVT_UPDATE_FILEPROGRESS);
    ASSERT_GE(files.size(), 2u);
    EXPECT_EQ(files.front(), 100u) << "1 MiB is one copy block";
    const RecordedEvent* last = nullptr;
    for (const auto& e : events)
        if (e.type == EVT_UPDATE_FILEPROGRESS)
            last = &e;
    EXPECT_EQ(wxString(reinterpret_cast<const wchar_t*>(last->value)), "second");
}

// ---- failures and actions ---------------------------------------------------

using InstallActions = InstallTest;

// A failed action commits nothing, and every action is still tried and
// its failure logged: the copy and the chmod stand ready but the old files
// stay; one "err:" line names the first failed file, a line per failure
// names each. A delete of what is not there is done (its own line).
TEST_F(InstallActions, FailedActionCommitsNothingAndEveryFailureIsLogged)
{
    tarnfold_test::WriteFile(Path("src"), "new");
    tarnfold_test::WriteFile(Path("dst"), "old");
    tarnfold_test::WriteFile(Path("tool"), "#!/bin/sh\n");
    tarnfold_test::WriteFile(Path("gone"), "x");
    ::chmod(Path("tool").c_str(), 0600);
    ASSERT_TRUE(
        Load({FileEntry("Tool", {CopyAction(Path("src"), Path("dst"), true),
                                 DeleteAction(Path("not-there")), ChmodAction(Path("tool"))}),
              FileEntry("First", {ChmodAction(Path("no-such"))}), FileEntry("Empty", {}),
              FileEntry("Second", {CopyAction(Path("no-source"), Path("x"), true),
                                   DeleteAction(Path("gone"))})}));
    CInstall task = NewInstall();
    task.InstallFile(0);
    EXPECT_EQ(task.GetError(), 1);
    EXPECT_EQ(tarnfold_test::ReadFile(Path("dst")), "old");
    EXPECT_EQ(Mode(Path("tool")), 0600);
    EXPECT_TRUE(tarnfold_test::Exists(Path("gone")));
    EXPECT_EQ(install_test::Drafts(m_dir.path()), std::vector<std::string>{});
    EXPECT_EQ(ErrorLines(), std::vector<std::string>{"err:copy First"});
    const std::string log = tarnfold_test::ReadFile(LogPath());
    for (const std::string& line :
         {"already gone: " + Path("not-there"), std::string("action failed: chmod First"),
          std::string("action failed: copy Second"),
          std::string("install failed before its commit, nothing changed")})
        EXPECT_NE(log.find("\r\n" + line), std::string::npos) << line << "\n" << log;
    EXPECT_EQ(log.find("action failed: delete"), std::string::npos) << log;
}

// Without a failure the same actions install: the chmod gives 0755, never
// world-writable, and deletes of what is gone (twice, or never there) are
// done.
TEST_F(InstallActions, DeletesOfWhatIsGoneAreDone)
{
    tarnfold_test::WriteFile(Path("src"), "new");
    tarnfold_test::WriteFile(Path("tool"), "#!/bin/sh\n");
    tarnfold_test::WriteFile(Path("gone"), "x");
    ::chmod(Path("tool").c_str(), 0600);
    ASSERT_TRUE(
        Load({FileEntry("Tool", {CopyAction(Path("src"), Path("dst"), true),
                                 DeleteAction(Path("not-there")), ChmodAction(Path("tool"))}),
              FileEntry("Second", {DeleteAction(Path("gone")), DeleteAction(Path("gone")),
                                   DeleteAction(Path("no-folder/file"))})}));
    CInstall task = NewInstall();
    task.InstallFile(0);
    EXPECT_EQ(task.GetError(), 0);
    EXPECT_EQ(tarnfold_test::ReadFile(Path("dst")), "new");
    EXPECT_EQ(Mode(Path("tool")), 0755);
    EXPECT_FALSE(tarnfold_test::Exists(Path("gone")));
    EXPECT_EQ(ErrorLines(), std::vector<std::string>{});
}

TEST_F(InstallActions, DownloadActionsArePassedOver)
{
    tarnfold_test::WriteFile(Path("victim"), "x");
    ASSERT_TRUE(Load({FileEntry("f", {DownloadAction(), DeleteAction(Path("victim"))})}));
    CInstall task = NewInstall();
    task.InstallFile(0);
    EXPECT_EQ(task.GetError(), 0);
    EXPECT_FALSE(tarnfold_test::Exists(Path("victim")));
}

// ---- through the thread -------------------------------------------------------

using InstallEntry = InstallTest;

TEST_F(InstallEntry, NoFilesPostsOnlyTheCompletion)
{
    EventRecorder recorder;
    CInstall task = NewInstall();
    const auto start = std::chrono::steady_clock::now();
    RunTask(task);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
    const auto events = recorder.Events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, EVT_TASK_COMPLETE);
    EXPECT_EQ(events[0].code, static_cast<unsigned int>(TASK_INSTALL));
    EXPECT_EQ(events[0].value, 0u);
}

// Through the thread: a failing copy completes with one and installs
// nothing, not even the copy after it.
TEST_F(InstallEntry, FailedCopyCompletesWithOne)
{
    tarnfold_test::WriteFile(Path("src"), "new");
    ASSERT_TRUE(Load({FileEntry("Lib", {DeleteAction(Path("missing")),
                                        CopyAction(Path("no-source"), Path("lib"), true),
                                        CopyAction(Path("src"), Path("dst"), false)})}));
    EventRecorder recorder;
    CInstall task = NewInstall();
    RunTask(task);
    const auto events = recorder.Events();
    EXPECT_EQ(tarnfold_test::Count(events, EVT_TASK_COMPLETE), 1u);
    EXPECT_EQ(tarnfold_test::Count(events, EVT_TASK_ERROR), 0u);
    EXPECT_EQ(events.back().type, EVT_TASK_COMPLETE);
    EXPECT_EQ(events.back().value, 1u);
    EXPECT_FALSE(tarnfold_test::Exists(Path("dst")));
    EXPECT_EQ(ErrorLines(), std::vector<std::string>{"err:copy Lib"});
}

// A listed file already in place is not copied: an install of a stored
// update (the download not having run this time) looks itself where the
// file was not downloaded. Another file there refuses the install as before.
TEST_F(InstallEntry, PassesOverWhatIsAlreadyInPlace)
{
    struct Case
    {
        const char* label;
        std::string installed; // at dst before the install
        unsigned long long value;
        const char* logged;
    };
    const std::string content = "installed";
    const Case cases[] = {
        {"in place", content, 0, "already in place, not copied: Lib"},
        {"other bytes, nothing downloaded", "other!!!!", 1, "install refused, nothing changed"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.label);
        tarnfold_test::WriteFile(Path("dst"), c.installed);
        const std::string sha256 = CSha256::OfBytes(content.data(), content.size()).utf8_string();
        const std::string lib = "<file name=\"Lib\" loaction=\"" +
                                install_test::Escape(Path("dst")) + "\" check=\"hash\" sha256=\"" +
                                sha256 + "\" size=\"" + std::to_string(content.size()) + "\">" +
                                CopyAction(Path("never-downloaded"), Path("dst"), true) + "</file>";
        ASSERT_TRUE(Load({lib}));
        const size_t errorsBefore = ErrorLines().size();
        const size_t logBefore = tarnfold_test::ReadFile(LogPath()).size();
        EventRecorder recorder;
        CInstall task = NewInstall();
        RunTask(task);
        const auto events = recorder.Events();
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back().type, EVT_TASK_COMPLETE);
        EXPECT_EQ(events.back().value, c.value);
        EXPECT_EQ(ErrorLines().size(), errorsBefore);
        const std::string log = tarnfold_test::ReadFile(LogPath()).substr(logBefore);
        EXPECT_NE(log.find(c.logged), std::string::npos) << log;
        EXPECT_EQ(tarnfold_test::ReadFile(Path("dst")), c.installed);
    }
}

// CONTROL_SUSPEND during the start-up pause: the task stops at its next
// pause point, right after the first block of its first copy, until it is
// resumed; then it finishes the whole install.
TEST_F(InstallEntry, SuspendHoldsTheInstallUntilResumed)
{
    using namespace std::chrono_literals;
    // A hold shows only as progress that does not come. The task posts the
    // first block's progress just before the pause point where it stops, so
    // the watch starts there; a task that did not stop would post the next
    // block's within milliseconds.
    constexpr auto HOLD_WATCH = 500ms;
    install_test::WritePattern(Path("src0"), 8 * MIB, 'h'); // eight copy blocks
    std::vector<std::string> files = {
        FileEntry("f0", {CopyAction(Path("src0"), Path("dst0"), true)})};
    for (int i = 1; i < 5; ++i)
    {
        const std::string n = std::to_string(i);
        tarnfold_test::WriteFile(Path("src" + n), "content " + n);
        files.push_back(FileEntry("f" + n, {CopyAction(Path("src" + n), Path("dst" + n), true)}));
    }
    ASSERT_TRUE(Load(files));
    EventRecorder recorder;
    CInstall task = NewInstall();
    ASSERT_EQ(task.Run(), wxTHREAD_NO_ERROR);
    task.SuspendThread();

    auto fileProgress = [](const std::vector<RecordedEvent>& e)
    { return tarnfold_test::Count(e, EVT_UPDATE_FILEPROGRESS); };
    const bool reached = recorder.WaitFor([&](const auto& e) { return fileProgress(e) >= 1; }, 10s);
    const bool movedOn = recorder.WaitFor(
        [&](const auto& e)
        { return fileProgress(e) > 1 || tarnfold_test::Count(e, EVT_TASK_COMPLETE) > 0; },
        HOLD_WATCH);
    for (int i = 0; i < 5; ++i)
        EXPECT_FALSE(tarnfold_test::Exists(Path("dst" + std::to_string(i)))) << i;

    task.ResumeThread();
    const bool completed = recorder.WaitFor(
        [](const auto& e) { return tarnfold_test::Count(e, EVT_TASK_COMPLETE) == 1; }, 60s);
    task.Wait();
    ASSERT_TRUE(reached) << "the first copy block never reported";
    EXPECT_FALSE(movedOn) << "the suspended install went on";
    ASSERT_TRUE(completed);
    EXPECT_TRUE(install_test::SameContent(Path("src0"), Path("dst0")));
    for (int i = 1; i < 5; ++i)
        EXPECT_EQ(tarnfold_test::ReadFile(Path("dst" + std::to_string(i))),
                  "content " + std::to_string(i));
    const auto events = recorder.Events();
    EXPECT_EQ(events.back().type, EVT_TASK_COMPLETE);
    EXPECT_EQ(events.back().value, 0u);
}

// 1024 files of 1024 actions each (a million steps) on the task's own
// thread: the walk must not grow the stack. The manifest reader takes a
// bounded number of elements per document, so the files come from several
// manifests appended to one another. Every action is a chmod of an empty
// location, which fails: one log line in all.
TEST_F(InstallEntry, MillionActionsDoNotOverflowTheStack)
{
    constexpr int FILES = 1024, ACTIONS = 1024;
    // Root, files, then each file with its actions.
    const int FILES_PER_MANIFEST =
        static_cast<int>((CUntrustedXml::MANIFEST_LIMITS.nMaxElements - 2) / (ACTIONS + 1));
    ASSERT_GT(FILES_PER_MANIFEST, 0);
    m_context.m_info.Clear();
    for (int first = 0; first < FILES; first += FILES_PER_MANIFEST)
    {
        std::string xml = "<update-info><files>";
        for (int f = first; f < first + FILES_PER_MANIFEST && f < FILES; ++f)
        {
            xml += "<file name=\"f" + std::to_string(f) + "\"><action type=\"chmod\"/>";
            for (int a = 1; a < ACTIONS; ++a)
                xml += "<action/>";
            xml += "</file>";
        }
        ASSERT_TRUE(install_test::LoadManifest(m_context.m_info, Path("big.xml"),
                                               xml + "</files></update-info>", false));
    }
    ASSERT_EQ(m_context.m_info.GetFileCount(), FILES);
    ASSERT_EQ(m_context.m_info.GetFileData(FILES - 1)->GetActionCount(), ACTIONS);

    EventRecorder recorder;
    CInstall task = NewInstall();
    RunTask(task);
    const auto events = recorder.Events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].value, 1u);
    EXPECT_EQ(ErrorLines(), std::vector<std::string>{"err:copy f0"});
}
} // namespace

} // namespace tarnfold
