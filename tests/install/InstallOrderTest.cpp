// Manifests whose actions depend on one another: the install stages every
// action before it changes anything, and must still end in exactly the tree
// (and with the error value and log line) that carrying the actions out one
// after the other gives. Each case runs both on identical trees.
#include "InstallReference.h"

#include "tarnfold/install/Install.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace tarnfold
{

using namespace install_test;

namespace
{
// What a case's tree holds before the install: 'f' a file (content), 'd' a
// folder, 'l' a link (content is the link's text), 'L' a link made only
// after the manifest was read (the reader refuses a path through a link
// that leads nowhere). Paths start with "@".
struct SNodeSpec
{
    // One of 'f', 'd', 'l' or 'L'; any other letter is written as a file by Build.
    char type;
    std::string path;
    // File content, or for a link the target text exactly as given, with no "@" rewriting, so
    // "Versions/lib" resolves relative to the link's own folder.
    std::string content;
    // -1 leaves the mode alone; any other value is applied by Build after creation, so the umask
    // cannot change a tested mode such as 0600.
    int mode = -1;
};

// One parameterised case: the starting tree, built twice, and the manifest that is both installed
// on one copy and walked on the other.
struct SOrderCase
{
    const char* name;
    std::vector<SNodeSpec> tree;
    // File entries in manifest order, turned into XML by ManifestXml against the staged root and
    // replayed by ReferenceWalk against the walked root.
    std::vector<SFile> files;
};

// Lets gtest print a failing parameter by its case name instead of a raw byte dump.
void PrintTo(const SOrderCase& c, std::ostream* os)
{
    *os << c.name;
}

// The sources most cases copy from.
const std::vector<SNodeSpec> SOURCES = {
    {'d', "@/new", ""}, {'f', "@/new/one", "one"}, {'f', "@/new/two", "two two"}};

// Creates nodes in list order, so a folder must come before anything inside it. A failed ASSERT
// here returns from Build only, and the test then goes on.
void Build(const std::vector<SNodeSpec>& tree, const std::string& root, bool afterReading = false)
{
    // The shared sources go first, so @/new exists before @/new/one and every case can copy from
    // them.
    std::vector<SNodeSpec> all = SOURCES;
    all.insert(all.end(), tree.begin(), tree.end());
    for (const SNodeSpec& node : all)
    {
        // The first call (afterReading false) makes every node but 'L'; the second makes only 'L'.
        // SOURCES hold no 'L', so the second call never runs mkdir on @/new again.
        if ((node.type == 'L') != afterReading)
            continue;
        // For example "@/app/a" under root "/tmp/x" becomes "/tmp/x/app/a"; a path without a
        // leading "@" is kept as written.
        const std::string path = AtRoot(node.path, root);
        if (node.type == 'd')
            ASSERT_EQ(::mkdir(path.c_str(), 0755), 0) << path;
        else if (node.type == 'l' || node.type == 'L')
            ASSERT_EQ(::symlink(node.content.c_str(), path.c_str()), 0) << path;
        else
            tarnfold_test::WriteFile(path, node.content);
        // For a 'd' node such as @/app/dir with 0700, the mode is set after mkdir's 0755.
        if (node.mode >= 0)
            ::chmod(path.c_str(), static_cast<mode_t>(node.mode));
    }
}

// Each case name doubles as the test name. DeleteThenCopyKeepingExisting, traced: the delete
// removes @/app/a, then the non-overwriting copy finds no target and an existing folder, so it
// writes "one".
const SOrderCase ORDER_CASES[] = {
    {"DeleteThenCopyKeepingExisting",
     {{'d', "@/app", ""}, {'f', "@/app/a", "old"}},
     {{"a", {Delete("@/app/a"), Copy("@/new/one", "@/app/a", false)}}}},
    {"CopyThenChmod",
     {{'d', "@/app", ""}, {'f', "@/app/a", "old", 0600}},
     {{"a", {Copy("@/new/one", "@/app/a"), Chmod("@/app/a")}},
      {"b", {Copy("@/new/two", "@/app/b"), Chmod("@/app/b")}}}},
    {"ChmodThenCopyKeepsTheNewMode",
     {{'d', "@/app", ""}, {'f', "@/app/a", "old", 0600}},
     {{"a", {Chmod("@/app/a"), Copy("@/new/one", "@/app/a")}}}},
    {"TwoCopiesToOneTarget",
     {{'d', "@/app", ""}, {'f', "@/app/a", "old", 0700}},
     {{"first", {Copy("@/new/one", "@/app/a")}}, {"second", {Copy("@/new/two", "@/app/a")}}}},
    {"SecondCopyKeepsTheFirst",
     {{'d', "@/app", ""}},
     {{"first", {Copy("@/new/one", "@/app/a")}},
      {"second", {Copy("@/new/two", "@/app/a", false)}}}},
    {"SecondCopyFailsAndTheFirstStays",
     {{'d', "@/app", ""}},
     {{"first", {Copy("@/new/one", "@/app/a")}}, {"second", {Copy("@/new/missing", "@/app/a")}}}},
    {"CopyFromASourceReplacedBefore",
     {{'d', "@/app", ""}, {'f', "@/app/lib", "old lib"}},
     {{"lib", {Copy("@/new/one", "@/app/lib")}}, {"copy", {Copy("@/app/lib", "@/app/lib-copy")}}}},
    {"ReplacementsInAChain",
     {{'d', "@/app", ""}, {'f', "@/app/a", "old"}},
     {{"1", {Copy("@/new/one", "@/app/a"), Copy("@/app/a", "@/app/b")}},
      {"2",
       {Copy("@/new/two", "@/app/a"), Copy("@/app/a", "@/app/c"), Copy("@/app/b", "@/app/a")}}}},
    {"CopyFromASourceDeletedBefore",
     {{'d', "@/app", ""}, {'f', "@/app/lib", "old lib"}, {'f', "@/app/copy", "old copy"}},
     {{"lib", {Delete("@/app/lib")}}, {"copy", {Copy("@/app/lib", "@/app/copy")}}}},
    {"CopyThenDeleteLeavesNothing",
     {{'d', "@/app", ""}, {'f', "@/app/a", "old"}},
     {{"a", {Copy("@/new/one", "@/app/a"), Delete("@/app/a")}},
      {"b", {Copy("@/new/one", "@/app/b"), Delete("@/app/b")}}}},
    {"CopyOntoItself",
     {{'d', "@/app", ""}, {'f', "@/app/a", "same", 0751}},
     {{"a", {Copy("@/app/a", "@/app/a")}}}},
    {"CopyFromANewFolder",
     {{'d', "@/app", ""}},
     {{"in", {Copy("@/new/one", "@/app/Plugins/Sub/x")}},
      {"out", {Copy("@/app/Plugins/Sub/x", "@/app/y")}}}},
    {"KeepingCopyIntoAFolderMadeBefore",
     {{'d', "@/app", ""}},
     {{"a", {Copy("@/new/one", "@/app/New/a")}}, {"b", {Copy("@/new/two", "@/app/New/b", false)}}}},
    {"KeepingCopyIntoAMissingFolder",
     {{'d', "@/app", ""}},
     {{"a", {Copy("@/new/one", "@/app/New/a", false)}}}},
    {"FailedCopyStillMakesItsFolder",
     {{'d', "@/app", ""}},
     {{"a", {Copy("@/new/missing", "@/app/New/Deeper/a")}}}},
    {"DeleteTwice",
     {{'d', "@/app", ""}, {'f', "@/app/a", "old"}},
     {{"a", {Delete("@/app/a")}}, {"again", {Delete("@/app/a")}}}},
    {"DeleteAFolderEmptiedBefore",
     {{'d', "@/app", ""}, {'d', "@/app/dir", ""}, {'f', "@/app/dir/only", "x"}},
     {{"only", {Delete("@/app/dir/only"), Delete("@/app/dir")}}}},
    {"DeleteAFolderThatHoldsAFile",
     {{'d', "@/app", ""}, {'d', "@/app/dir", ""}, {'f', "@/app/dir/a", "x"}},
     {{"dir", {Delete("@/app/dir")}}}},
    {"DeleteAFolderACopyFilledBefore",
     {{'d', "@/app", ""}, {'d', "@/app/dir", ""}},
     {{"a", {Copy("@/new/one", "@/app/dir/a")}}, {"dir", {Delete("@/app/dir")}}}},
    {"EmptiedFolderDeletedAndMadeAgain",
     {{'d', "@/app", ""}, {'d', "@/app/dir", ""}, {'f', "@/app/dir/old", "x"}},
     {{"old", {Delete("@/app/dir/old"), Delete("@/app/dir")}},
      {"new", {Copy("@/new/one", "@/app/dir/a")}}}},
    {"FileDeletedWithItsFolderThenCopiedBack",
     {{'d', "@/app", ""}, {'d', "@/app/dir", ""}, {'f', "@/app/dir/b", "old"}},
     {{"b", {Delete("@/app/dir/b"), Delete("@/app/dir"), Copy("@/new/one", "@/app/dir/b")}}}},
    {"NestedFoldersDeletedThenCopiedBack",
     {{'d', "@/app", ""},
      {'d', "@/app/A", ""},
      {'d', "@/app/A/B", ""},
      {'f', "@/app/A/B/c", "old"},
      {'f', "@/app/A/d", "old d"}},
     {{"c",
       {Delete("@/app/A/B/c"), Delete("@/app/A/d"), Delete("@/app/A/B"), Delete("@/app/A"),
        Copy("@/new/one", "@/app/A/B/c"), Copy("@/new/two", "@/app/A/e")}}}},
    {"DeleteOfAMissingFileIsDone",
     {{'d', "@/app", ""}},
     {{"obsolete", {Delete("@/app/obsolete"), Delete("@/app/Gone/deeper")}},
      {"a", {Copy("@/new/one", "@/app/a")}}}},
    {"FailedActionCommitsNothing",
     {{'d', "@/app", ""}, {'f', "@/app/exe", "old exe"}, {'f', "@/app/gone", "x"}},
     {{"lib", {Copy("@/new/one", "@/app/lib.so")}},
      {"exe", {Copy("@/new/missing", "@/app/exe")}},
      {"gone", {Delete("@/app/gone"), Chmod("@/app/exe")}}}},
    {"FileReplacedByAFolder",
     {{'d', "@/app", ""}, {'f', "@/app/x", "file"}},
     {{"x", {Delete("@/app/x"), Copy("@/new/one", "@/app/x/inside")}}}},
    {"FolderReplacedByAFile",
     {{'d', "@/app", ""}, {'d', "@/app/x", ""}},
     {{"x", {Delete("@/app/x"), Copy("@/new/one", "@/app/x")}}}},
    {"CopyOntoAFolderFails",
     {{'d', "@/app", ""}, {'d', "@/app/x", ""}},
     {{"x", {Copy("@/new/one", "@/app/x")}}, {"after", {Copy("@/new/two", "@/app/y")}}}},
    {"CopyThroughALinkThenFromIt",
     {{'d', "@/app", ""},
      {'d', "@/app/Versions", ""},
      {'f', "@/app/Versions/lib", "old"},
      {'l', "@/app/lib", "Versions/lib"}},
     {{"lib", {Copy("@/new/one", "@/app/lib")}},
      {"copy", {Copy("@/app/lib", "@/app/copy")}},
      {"mode", {Chmod("@/app/lib")}}}},
    {"LinkDeletedThenCopiedTo",
     {{'d', "@/app", ""},
      {'d', "@/app/Versions", ""},
      {'f', "@/app/Versions/lib", "old"},
      {'l', "@/app/lib", "Versions/lib"}},
     {{"lib", {Delete("@/app/lib"), Copy("@/new/one", "@/app/lib")}}}},
    {"LinkToAFileDeletedBefore",
     {{'d', "@/app", ""},
      {'d', "@/app/Versions", ""},
      {'f', "@/app/Versions/lib", "old"},
      {'l', "@/app/lib", "Versions/lib"}},
     {{"lib", {Delete("@/app/Versions/lib"), Copy("@/new/one", "@/app/lib")}}}},
    {"LinkToAFileCreatedBefore",
     {{'d', "@/app", ""}, {'L', "@/app/lib", "Versions/lib"}},
     {{"lib",
       {Copy("@/new/one", "@/app/Versions/lib"), Copy("@/new/two", "@/app/lib"),
        Copy("@/app/lib", "@/app/copy")}}}},
    {"LinkPlantedAfterReadingLeadsOutside",
     {{'d', "@/app", ""}, {'L', "@/app/out", "/usr/share"}},
     {{"out", {Copy("@/new/one", "@/app/out/x"), Chmod("@/app/out")}},
      {"in", {Copy("@/new/two", "@/app/in")}}}},
    {"ChmodOfADeletedFile",
     {{'d', "@/app", ""}, {'f', "@/app/a", "old"}},
     {{"a", {Delete("@/app/a"), Chmod("@/app/a")}}}},
    {"ChmodOfAFolderAndOfAFileInANewFolder",
     {{'d', "@/app", ""}, {'d', "@/app/dir", "", 0700}},
     {{"dir", {Chmod("@/app/dir")}},
      {"new", {Copy("@/new/one", "@/app/N/a"), Chmod("@/app/N/a"), Chmod("@/app/N")}}}},
    {"TwoSpellingsOfOneFile",
     {{'d', "@/app", ""}, {'d', "@/app/sub", ""}, {'f', "@/app/a", "old"}},
     {{"a", {Copy("@/new/one", "@/app/sub/../a"), Copy("@/app/a", "@/app/b")}},
      {"gone", {Delete("@/app/./a"), Copy("@/app/sub/../a", "@/app/c")}}}},
};

// Adds the case parameter to InstallTest's per-test folder, run context and fresh log.
class InstallOrder : public InstallTest, public ::testing::WithParamInterface<SOrderCase>
{
};

TEST_P(InstallOrder, EndsAsTheInOrderWalk)
{
    const SOrderCase& c = GetParam();
    // Two separate roots, so the install and the walk each change their own identical tree; the
    // manifest and log stay in m_dir.
    tarnfold_test::TempDir staged, walked;
    Build(c.tree, staged.path());
    Build(c.tree, walked.path());

    // The staged tree stands for the bundle's parent folder: the install
    // may touch what lies in it.
    LayOutBundleIn(m_context, staged.path());
    // The manifest's paths name only the staged root, and it is read before any 'L' link exists.
    ASSERT_TRUE(LoadManifest(Path("manifest.xml"), ManifestXml(c.files, staged.path())));
    // Both trees get their late links, so they stay identical up to the point where the install
    // and the walk start.
    Build(c.tree, staged.path(), true);
    Build(c.tree, walked.path(), true);
    CInstall task = NewInstall();
    // Only the staged tree is touched from here on; its result is checked against the walk below.
    task.InstallFile(0);

    std::string failedFile;
    // Confines the walk to the walked root, as the layout confines the install to the staged root.
    // An action whose path leaves it fails untouched, as in LinkPlantedAfterReadingLeadsOutside
    // through /usr/share.
    const CPathConfinement confinement({walked.path()});
    // Taken before the walk, because the walk changes the walked tree in place; this snapshot is
    // the expected result once any action fails.
    const Snapshot before = TakeSnapshot(walked.path());
    // Yields 0 or 1. failedFile names the entry of the first failed action: in
    // FailedActionCommitsNothing it is "exe", because @/new/missing cannot be read.
    const int expectedError = ReferenceWalk(c.files, walked.path(), &failedFile, &confinement);
    // A failed action commits nothing: the tree stays as it was.
    const Snapshot actual = TakeSnapshot(staged.path()),
                   expected = expectedError ? before : TakeSnapshot(walked.path());
    // Drafts are not skipped here, so any leftover draft in the staged tree shows up as an "extra"
    // line.
    EXPECT_EQ(actual, expected) << Differences(actual, expected);
    EXPECT_EQ(task.GetError(), expectedError);
    // Expects exactly one "err:" line, naming only the first failed entry and saying "copy"
    // whatever kind of action failed; in ChmodOfADeletedFile, for example, it is "err:copy a".
    EXPECT_EQ(ErrorLines(), expectedError ? std::vector<std::string>{"err:copy " + failedFile}
                                          : std::vector<std::string>{});
}

// gtest needs these names to be unique and made only of letters, digits and underscores, so every
// new case needs a distinct such name.
INSTANTIATE_TEST_SUITE_P(Table, InstallOrder, ::testing::ValuesIn(ORDER_CASES),
                         [](const auto& info) { return std::string(info.param.name); });
} // namespace

} // namespace tarnfold
