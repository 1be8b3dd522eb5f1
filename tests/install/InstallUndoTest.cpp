// The undo of a health-checked install: every kind of change an install
// makes is taken back exactly (the tree as before, the old version
// recorded), a confirmation leaves the install's result without a kept file,
// and a revert interrupted after any of its steps is finished by the next
// start's recovery.
#include "InstallJournal.h"
#include "InstallReference.h"

#include "tarnfold/core/PathRules.h"
#include "tarnfold/core/SyncBatch.h"
#include "tarnfold/install/HealthCheck.h"
#include "tarnfold/install/Install.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace tarnfold
{

using namespace install_test;

namespace
{
// One node of a case's tree. Build creates nodes in list order, so a folder must come before
// anything inside it; a mode of -1 leaves the node with the mode it was created with.
struct SNodeSpec
{
    char type; // 'f' a file, 'd' a folder, 'l' a link (content: its text)
    std::string path;
    std::string content;
    int mode = -1;
};

// A case: the tree built before the install (on top of SOURCES) and the manifest files whose
// actions the health-checked install runs.
struct SUndoCase
{
    const char* name;
    std::vector<SNodeSpec> tree;
    std::vector<SFile> files;
};

// Lets gtest print a parameter by its name alone rather than by its vectors.
void PrintTo(const SUndoCase& c, std::ostream* os)
{
    *os << c.name;
}

// Built into every case's root before its own tree, so each copy action has a source to read; the
// folder is listed first because its files are created inside it.
const std::vector<SNodeSpec> SOURCES = {
    {'d', "@/new", ""}, {'f', "@/new/one", "one"}, {'f', "@/new/two", "two two"}};

void Build(const std::vector<SNodeSpec>& tree, const std::string& root)
{
    // SOURCES go first, so a case's tree may never list "@/new" again: mkdir of an existing folder
    // fails the assertion.
    std::vector<SNodeSpec> all = SOURCES;
    all.insert(all.end(), tree.begin(), tree.end());
    for (const SNodeSpec& node : all)
    {
        const std::string path = AtRoot(node.path, root);
        if (node.type == 'd')
            ASSERT_EQ(::mkdir(path.c_str(), 0755), 0) << path;
        else if (node.type == 'l')
            ASSERT_EQ(::symlink(node.content.c_str(), path.c_str()), 0) << path;
        else
            tarnfold_test::WriteFile(path, node.content);
        // The mode is set after creation so it is exactly the listed one rather than one reduced
        // by the umask; for example "@/app/a" ends at 0600.
        if (node.mode >= 0)
            ::chmod(path.c_str(), static_cast<mode_t>(node.mode));
    }
}

// The base tree of most cases. Its file is 0600 so a chmod action makes a visible change, which
// the revert test needs.
const std::vector<SNodeSpec> APP = {{'d', "@/app", ""}, {'f', "@/app/a", "old a", 0600}};

// Appends to a copy of APP, so "@/app" is still created before anything the case adds under it.
std::vector<SNodeSpec> With(std::vector<SNodeSpec> more)
{
    std::vector<SNodeSpec> tree = APP;
    tree.insert(tree.end(), more.begin(), more.end());
    return tree;
}

// Each case's install must change the tree, since the revert test first checks that the result
// differs from the old tree. Deletes of a folder's contents come before the delete of the folder,
// and "FolderReplacedByAFile" empties and deletes the folder before the copy puts a file at its
// path.
const SUndoCase UNDO_CASES[] = {
    {"ReplacedFile", APP, {{"a", {Copy("@/new/one", "@/app/a")}}}},
    {"NewFile", APP, {{"b", {Copy("@/new/one", "@/app/b")}}}},
    {"EmptyFileReplaced",
     With({{'f', "@/app/empty", ""}}),
     {{"e", {Copy("@/new/one", "@/app/empty")}}}},
    {"NewFolderTree",
     APP,
     {{"t", {Copy("@/new/one", "@/app/N/M/a"), Copy("@/new/two", "@/app/N/b")}}}},
    {"DeletedFile", APP, {{"a", {Delete("@/app/a")}}}},
    {"DeletedLink", With({{'l', "@/app/l", "a"}}), {{"l", {Delete("@/app/l")}}}},
    {"Chmod", APP, {{"a", {Chmod("@/app/a")}}}},
    {"DeletedFolder",
     With({{'d', "@/app/dir", "", 0700},
           {'f', "@/app/dir/x", "x"},
           {'d', "@/app/dir/sub", ""},
           {'f', "@/app/dir/sub/y", "y"}}),
     {{"dir",
       {Delete("@/app/dir/sub/y"), Delete("@/app/dir/sub"), Delete("@/app/dir/x"),
        Delete("@/app/dir")}}}},
    {"FolderReplacedByAFile",
     With({{'d', "@/app/lib", ""}, {'f', "@/app/lib/x", "x"}}),
     {{"lib", {Delete("@/app/lib/x"), Delete("@/app/lib"), Copy("@/new/one", "@/app/lib")}}}},
    {"Everything",
     With({{'f', "@/app/gone", "gone"}, {'d', "@/app/dir", "", 0700}, {'f', "@/app/dir/x", "x"}}),
     {{"a", {Copy("@/new/one", "@/app/a"), Chmod("@/app/a")}},
      {"b", {Copy("@/new/two", "@/app/N/b")}},
      {"gone", {Delete("@/app/gone"), Delete("@/app/dir/x"), Delete("@/app/dir")}}}},
};

class InstallUndo : public InstallTest, public ::testing::WithParamInterface<SUndoCase>
{
protected:
    // The order matters: the tree and the settings are laid out and version 1.0 is recorded before
    // m_before is taken, so the snapshot is exactly the state a revert must restore.
    void SetUp() override
    {
        InstallTest::SetUp();
        Build(GetParam().tree, m_root.path());
        tarnfold_test::Shell("mkdir -p '" + Path("home/Library/Application Support/Tarnfold2") +
                             "'");
        ASSERT_TRUE(m_context.LayOut(m_root.path(), Path("home"), true));
        tarnfold_test::WriteFile(m_context.m_settings.GetWorkingCopyPath().ToStdString(),
                                 "<?xml version=\"1.0\"?><update-settings><updater>"
                                 "<runmode>full</runmode><logo/><header/></updater>"
                                 "<updateinfo/><application><name>A</name>"
                                 "<version>1.0</version></application></update-settings>");
        // Recorded so that Install can check that the version moved to 2.0 and a revert can check
        // that 1.0 came back.
        ASSERT_TRUE(m_context.m_settings.RecordAppVersion(L"1.0"));
        m_before = TakeSnapshot(m_root.path());
        ASSERT_TRUE(
            LoadManifest(Path("manifest.xml"), ManifestXml(GetParam().files, m_root.path())));
    }
    // Runs the health-checked install; the tree it leaves.
    Snapshot Install()
    {
        // With the health check on, the install leaves its kept files and a pending state behind,
        // which the revert, the confirmation and the recovery below each start from.
        CInstall task = NewInstall();
        task.SetHealthCheck(true);
        task.InstallFile(0);
        EXPECT_EQ(task.GetError(), 0);
        EXPECT_TRUE(task.IsHealthPending());
        EXPECT_TRUE(CHealthCheck::IsPending(m_context.m_directory));
        EXPECT_EQ(m_context.m_settings.GetAppVersion(), "2.0");
        return TakeSnapshot(m_root.path());
    }
    // The tree after the install, without its kept files (the install's
    // result as without a check).
    static Snapshot WithoutKept(const Snapshot& tree)
    {
        // Entries whose path holds "/.tarnfold-kept-" are dropped; every other entry is kept as it
        // is.
        Snapshot result;
        for (const auto& entry : tree)
            if (entry.first.find("/.tarnfold-kept-") == std::string::npos)
                result.insert(entry);
        return result;
    }
    void ExpectOldApplication()
    {
        // The whole state must be back: the same tree, version 1.0, and neither a pending state
        // nor a revert file left.
        const Snapshot after = TakeSnapshot(m_root.path());
        EXPECT_EQ(after, m_before) << Differences(after, m_before);
        EXPECT_EQ(m_context.m_settings.GetAppVersion(), "1.0");
        EXPECT_FALSE(CHealthCheck::IsPending(m_context.m_directory));
        EXPECT_FALSE(wxFileExists(CHealthCheck::GetRevertPath(m_context.m_directory)));
    }

    // The tree under test lives in its own directory, so the snapshots see only the application's
    // files.
    tarnfold_test::TempDir m_root;
    Snapshot m_before;
};

TEST_P(InstallUndo, RevertGivesBackTheOldTreeAndVersion)
{
    const Snapshot installed = Install();
    EXPECT_NE(WithoutKept(installed), m_before);
    bool reverted = false;
    CHealthCheck::Revert(m_context.m_directory, m_context.m_settings, reverted);
    EXPECT_TRUE(reverted);
    ExpectOldApplication();
}

TEST_P(InstallUndo, ConfirmationKeepsTheInstallAndFreesTheKeptFiles)
{
    const Snapshot installed = Install();
    EXPECT_TRUE(CHealthCheck::Confirm(m_context.m_directory));
    const Snapshot after = TakeSnapshot(m_root.path());
    EXPECT_EQ(after, WithoutKept(installed)) << Differences(after, WithoutKept(installed));
    EXPECT_FALSE(CHealthCheck::IsPending(m_context.m_directory));
    EXPECT_EQ(m_context.m_settings.GetAppVersion(), "2.0");
}

// A kill after any step of the revert: the decided revert is finished at
// the next start, whatever was done of it.
TEST_P(InstallUndo, InterruptedRevertIsFinishedByTheNextStart)
{
    // Both paths are resolved once, before the loop, since the directory stays the same across
    // passes.
    const std::string pending =
        CFileReplacement::NativePath(CHealthCheck::GetPendingPath(m_context.m_directory));
    const std::string revert =
        CFileReplacement::NativePath(CHealthCheck::GetRevertPath(m_context.m_directory));
    const CPathConfinement confinement = CPathConfinement::ForUpdate(m_context.m_directory);
    // Starts at 1 so that the loop runs at least twice. The first pass then sets it to the plan's
    // size, and the condition is checked again each time; with a 4-step plan, done runs from 0 to
    // 4, five passes in all.
    size_t steps = 1;
    for (size_t done = 0; done <= steps; ++done)
    {
        SCOPED_TRACE("steps done before the kill: " + std::to_string(done));
        // Every pass after the first starts again from the old tree and version, since the
        // previous pass's recovery already reverted the install.
        if (done > 0)
        {
            tarnfold_test::Shell("rm -rf '" + m_root.path() + "'/*");
            Build(GetParam().tree, m_root.path());
            ASSERT_TRUE(m_context.m_settings.RecordAppVersion(L"1.0"));
        }
        Install();
        // The revert decided (its one rename), then killed after done steps.
        ASSERT_EQ(::rename(pending.c_str(), revert.c_str()), 0);
        const CInstallJournal::SContent undo = CInstallJournal::Read(revert);
        ASSERT_TRUE(undo.committed);
        steps = undo.plan.size();
        CSyncBatch published;
        // Replays only the first done steps of the undo plan, the state a kill right after step
        // done would leave behind.
        CInstallJournal::Replay(std::vector<CInstallJournal::SOp>(
                                    undo.plan.begin(), undo.plan.begin() + static_cast<long>(done)),
                                confinement, published);
        CHealthCheck::Recover(m_context.m_directory, m_context.m_settings);
        ExpectOldApplication();
    }
}

// Killed after the undo plan was written but before the install's commit:
// the next start drops the plan and frees the kept files, and the install's
// own recovery then undoes its drafts.
TEST_P(InstallUndo, StateOfAnInstallNeverCommittedIsDropped)
{
    const Snapshot installed = Install();
    // A journal opened at the install's own path with a declared folder looks like an install that
    // wrote its plan but never committed.
    CInstallJournal preparing(
        CFileReplacement::NativePath(CInstall::GetJournalPath(m_context.m_directory)),
        CFileReplacement::NativePath(CInstall::GetApplicationKey(m_context.m_directory)));
    ASSERT_TRUE(preparing.DeclareFolders({m_root.path() + "/app"}));
    // The recovery must report exactly one line, the dropped state, and must leave the tree as the
    // install made it, minus its kept files.
    EXPECT_EQ(CHealthCheck::Recover(m_context.m_directory, m_context.m_settings),
              std::vector<wxString>{CHealthCheck::LOG_DROPPED});
    EXPECT_FALSE(CHealthCheck::IsPending(m_context.m_directory));
    const Snapshot after = TakeSnapshot(m_root.path());
    EXPECT_EQ(after, WithoutKept(installed)) << Differences(after, WithoutKept(installed));
}

// Each instance is named after its case, so a failure names the kind of change.
INSTANTIATE_TEST_SUITE_P(Table, InstallUndo, ::testing::ValuesIn(UNDO_CASES),
                         [](const auto& info) { return std::string(info.param.name); });
} // namespace

} // namespace tarnfold
