/*
 * Checks how CUpdateDirectory derives its folders. Init takes a program path and a home folder.
 * The executable, bundle-parent and resource folders follow the program path, while the update
 * folder sits under the home's Library/Application Support/Tarnfold2. CreateUpdateDirectory,
 * called after Init, makes the update folder and its temp folder owner-only whatever the umask,
 * but does not make the folders above them. ReplaceDirectoryConstants expands %name% markers to
 * these folders and collapses doubled backslashes, and ExtractFileName keeps what follows the last
 * separator.
 */
#include "TestSupport.h"

#include "tarnfold/core/UpdateDirectory.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace tarnfold
{

using namespace tarnfold_test;

namespace
{
// One program path and the three folders Init should derive from it; every expected folder ends in
// a slash.
struct LayoutCase
{
    const char* program;
    const char* executable;
    const char* bundleParent;
    const char* resources;
};

class DirectoryLayout : public ::testing::TestWithParam<LayoutCase>
{
};
} // namespace

TEST_P(DirectoryLayout, FoldersFollowTheProgramPath)
{
    const LayoutCase& c = GetParam();
    CUpdateDirectory layout;
    CUpdateDirectory* dir = &layout;
    ASSERT_TRUE(dir->Init(c.program, "/home/ann"));
    EXPECT_EQ(dir->GetUpdaterExecutableDirectory(), c.executable);
    EXPECT_EQ(dir->GetBundleParentDirectory(), c.bundleParent);
    EXPECT_EQ(dir->GetUpdaterResDirectory(), c.resources);
    // The update folder depends only on the home folder, so every layout case expects the same
    // path.
    EXPECT_EQ(dir->GetUpdateDirectory(), "/home/ann/Library/Application Support/Tarnfold2/update/");
}

// The bundle parent is the folder holding the last .app, and the resources sit under that .app's
// Contents. Without a bundle, both fall back to the executable folder, for example /opt/tarnfold/
// followed by Contents/Resources/update/res/.
INSTANTIATE_TEST_SUITE_P(
    Paths, DirectoryLayout,
    ::testing::Values(LayoutCase{"/Applications/Client.app/Contents/MacOS/updater",
                                 "/Applications/Client.app/Contents/MacOS/", "/Applications/",
                                 "/Applications/Client.app/Contents/Resources/update/res/"},
                      // No bundle: everything hangs off the executable folder.
                      LayoutCase{"/opt/tarnfold/updater", "/opt/tarnfold/", "/opt/tarnfold/",
                                 "/opt/tarnfold/Contents/Resources/update/res/"},
                      // Nested bundles: the innermost (last) ".app/" counts.
                      LayoutCase{"/A/Outer.app/Contents/Inner.app/Contents/MacOS/updater",
                                 "/A/Outer.app/Contents/Inner.app/Contents/MacOS/",
                                 "/A/Outer.app/Contents/",
                                 "/A/Outer.app/Contents/Inner.app/Contents/Resources/update/res/"},
                      // A program path without a folder gives "/".
                      LayoutCase{"updater", "/", "/", "/Contents/Resources/update/res/"}));

TEST(UpdateDirectory, CreatesUpdateAndTempFoldersAndTheAppPath)
{
    TempDir home;
    // Only Tarnfold2 is prepared, because creation makes just the update and temp levels below it.
    ASSERT_EQ(Shell("mkdir -p '" + home.path() + "/Library/Application Support/Tarnfold2'"), 0);
    CUpdateDirectory layout;
    CUpdateDirectory* dir = &layout;
    dir->Init("/Applications/Client.app/Contents/MacOS/updater", home.path());
    ASSERT_TRUE(dir->CreateUpdateDirectory());
    const std::string update = home.path() + "/Library/Application Support/Tarnfold2/update/";
    EXPECT_EQ(dir->GetUpdateDirectory(), update);
    EXPECT_EQ(dir->GetUpdaterTempDirectory(), update + "temp/");
    EXPECT_TRUE(Exists(update + "temp"));
    // The application path is the executable folder plus the fixed name Tarnfold, not the
    // updater's own name.
    EXPECT_EQ(dir->GetAppFullPath(), "/Applications/Client.app/Contents/MacOS/Tarnfold");
    // A second call finds both folders in place.
    EXPECT_TRUE(dir->CreateUpdateDirectory());
}

// Returns the permission and special bits (07777) of a path, or -1 when stat fails, so a missing
// folder never equals 0700.
static int ModeOf(const std::string& path)
{
    struct stat info;
    return ::stat(path.c_str(), &info) == 0 ? static_cast<int>(info.st_mode & 07777) : -1;
}

// The update directory holds the user's own data: owner only, whatever the
// umask, and folders found wider are narrowed.
TEST(UpdateDirectory, FoldersAreOwnerOnlyWhateverTheUmask)
{
    // 0277 takes even the owner's write bit away from what mkdir makes.
    for (mode_t mask : {000, 022, 077, 0277})
    {
        SCOPED_TRACE(mask);
        TempDir home;
        ASSERT_EQ(Shell("mkdir -p '" + home.path() + "/Library/Application Support/Tarnfold2'"), 0);
        const std::string update = home.path() + "/Library/Application Support/Tarnfold2/update";
        CUpdateDirectory layout;
        CUpdateDirectory* dir = &layout;
        dir->Init("/Applications/Client.app/Contents/MacOS/updater", home.path());
        // The mask is swapped in only around the call and restored before the assertion, so a
        // failure cannot leave it set for later tests.
        const mode_t previous = ::umask(mask);
        const bool created = dir->CreateUpdateDirectory();
        ::umask(previous);
        ASSERT_TRUE(created);
        // 0700 under every mask, 0277 included, shows that the resulting mode does not follow the
        // umask.
        EXPECT_EQ(ModeOf(update), 0700);
        EXPECT_EQ(ModeOf(update + "/temp"), 0700);

        // Both folders are widened by hand; the second call must narrow them back to 0700.
        ASSERT_EQ(::chmod(update.c_str(), 0777), 0);
        ASSERT_EQ(::chmod((update + "/temp").c_str(), 0755), 0);
        EXPECT_TRUE(dir->CreateUpdateDirectory());
        EXPECT_EQ(ModeOf(update), 0700);
        EXPECT_EQ(ModeOf(update + "/temp"), 0700);
    }
}

TEST(UpdateDirectory, CreationFailures)
{
    CUpdateDirectory layout;
    CUpdateDirectory* dir = &layout;
    {
        TempDir home; // no Tarnfold2 folder: the update folder is one level only
        // Init is called again on the same object, pointing it at a new home.
        dir->Init("/x/updater", home.path());
        EXPECT_FALSE(dir->CreateUpdateDirectory());
        // Nothing is made on failure, not even the Library folder.
        EXPECT_FALSE(Exists(home.path() + "/Library"));
    }
    {
        TempDir home; // a file where the temp folder should be
        ASSERT_EQ(
            Shell("mkdir -p '" + home.path() + "/Library/Application Support/Tarnfold2/update'"),
            0);
        WriteFile(home.path() + "/Library/Application Support/Tarnfold2/update/temp", "x");
        dir->Init("/x/updater", home.path());
        EXPECT_FALSE(dir->CreateUpdateDirectory());
    }
}

TEST(UpdateDirectory, ReplaceDirectoryConstants)
{
    TempDir home;
    ASSERT_EQ(Shell("mkdir -p '" + home.path() + "/Library/Application Support/Tarnfold2'"), 0);
    CUpdateDirectory layout;
    CUpdateDirectory* dir = &layout;
    dir->Init("/Apps/Client.app/Contents/MacOS/updater", home.path());
    // Creation comes first so that the update and temp folders the markers expand to are in place.
    ASSERT_TRUE(dir->CreateUpdateDirectory());
    const wxString update = dir->GetUpdateDirectory();
    // %updater% gives the update folder, %app% the executable folder, %updatertemp% the temp
    // folder, %updaterres% the resource folder and %tarnfold_app% the bundle parent; unknown or
    // upper-case markers stay as written. Each doubled backslash in these literals is one
    // character, so "a\\\\bc" holds two backslashes.
    struct
    {
        wxString in;
        wxString out;
    } cases[] = {
        {"%updater%settings.xml", update + "settings.xml"},
        {"%app%Tarnfold", "/Apps/Client.app/Contents/MacOS/Tarnfold"},
        {"%updatertemp%a.bin", update + "temp/a.bin"},
        {"%updaterres%logo.bmp", "/Apps/Client.app/Contents/Resources/update/res/logo.bmp"},
        {"%tarnfold_app%Other.app", "/Apps/Other.app"},
        {"%approot%x", "%approot%x"},
        {"%APP%x", "%APP%x"},
        {"a\\\\bc", "a\\\\bc"},           // pair at index 1 stays
        {"ab\\\\cd", "ab\\cd"},           // pair from index 2 collapses
        {"ab\\\\\\\\cd", "ab\\cd"},       // repeatedly
        {"\\\\ab\\\\cd", "\\\\ab\\\\cd"}, // a leading pair ends the loop
    };
    for (const auto& c : cases)
        EXPECT_EQ(dir->ReplaceDirectoryConstants(c.in), c.out) << c.in;
}

TEST(UpdateDirectory, ExtractFileName)
{
    // The name is what follows the last slash or backslash, whichever kind it is; a trailing
    // separator gives an empty name, and a path with no separator is returned whole.
    struct
    {
        const char* in;
        const char* out;
    } cases[] = {
        {"a/b\\c", "c"}, {"a\\b/c", "c"},         {"plain", "plain"},
        {"dir/", ""},    {"/x/y/z.bin", "z.bin"}, {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CUpdateDirectory::ExtractFileName(c.in), c.out) << c.in;
}

} // namespace tarnfold
