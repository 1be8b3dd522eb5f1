// The path rules: textual normalisation, "strictly below", and confinement
// to roots by text and by real path (symbolic links), as tables; folder
// creation with exact permissions.
#include "TestSupport.h"

#include "tarnfold/core/PathRules.h"
#include "tarnfold/core/UpdateDirectory.h"

#include <gtest/gtest.h>

#include <wx/filefn.h>

#include <sys/stat.h>
#include <unistd.h>

namespace tarnfold
{

using namespace tarnfold_test;

namespace
{
struct NormaliseCase
{
    const char* in;
    const char* out;
};

const NormaliseCase NORMALISE[] = {
    {"", ""},
    {"/", "/"},
    {"//", "/"},
    {"/a/b", "/a/b"},
    {"/a/b/", "/a/b"},
    {"/a//b///c", "/a/b/c"},
    {"/a/./b/.", "/a/b"},
    {"/a/b/../c", "/a/c"},
    {"/a/b/../../c", "/c"},
    {"/a/../../..", "/"},
    {"/..", "/"},
    {"/../a", "/a"},
    {"/a/b/c/../../../../x", "/x"},
    {"/a/..b/c..", "/a/..b/c.."}, // names that merely start or end with dots
    {"/a/.../b", "/a/.../b"},
    {"/a/b\\..\\c", "/a/b\\..\\c"}, // only '/' separates
    {".", "."},
    {"a/..", "."},
    {"..", ".."},
    {"../a/../..", "../.."},
    {"a/./b/", "a/b"},
    {"./../a", "../a"},
};

TEST(PathRules, NormaliseIsTextualAndIdempotent)
{
    for (const NormaliseCase& c : NORMALISE)
    {
        SCOPED_TRACE(c.in);
        const wxString once = CPathRules::Normalise(wxString::FromUTF8(c.in));
        EXPECT_EQ(once, wxString::FromUTF8(c.out));
        EXPECT_EQ(CPathRules::Normalise(once), once);
    }
}

struct BelowCase
{
    const char* path;
    const char* root;
    bool below;
};

TEST(PathRules, StrictlyBelowMeansAProperDescendant)
{
    const BelowCase cases[] = {{"/a/b", "/a", true}, {"/a/b/c", "/a", true}, {"/a", "/a", false},
                               {"/ab", "/a", false}, {"/a", "/a/b", false},  {"/x", "/", true},
                               {"/", "/", false},    {"/a/b", "/a/b", false}};
    for (const BelowCase& c : cases)
        EXPECT_EQ(CPathRules::IsStrictlyBelow(c.path, c.root), c.below)
            << c.path << " below " << c.root;
}

// A bundle's parent folder and an update directory side by side, with a
// folder outside both, and links from inside to outside and back in.
class Confinement : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_EQ(Shell("mkdir -p '" + m_apps + "/Client.app/Contents/MacOS' '" + m_update +
                        "/temp' '" + m_outside + "'"),
                  0);
        WriteFile(m_outside + "/private.txt", "secret");
        WriteFile(m_apps + "/Client.app/Contents/MacOS/file", "x");
        ASSERT_EQ(::symlink(m_outside.c_str(), (m_apps + "/Client.app/out").c_str()), 0);
        ASSERT_EQ(::symlink((m_outside + "/private.txt").c_str(), (m_apps + "/secret").c_str()), 0);
        ASSERT_EQ(::symlink((m_apps + "/Client.app").c_str(), (m_update + "/temp/in").c_str()), 0);
        ASSERT_EQ(::symlink((m_apps + "/missing").c_str(), (m_apps + "/dangling").c_str()), 0);
        // A root reached through a link: paths are written through it.
        ASSERT_EQ(::symlink(m_update.c_str(), (m_root / "update-link").c_str()), 0);
    }

    TempDir m_root;
    const std::string m_apps = m_root / "Applications";
    const std::string m_update = m_root / "home/update";
    const std::string m_outside = m_root / "outside";
};

struct ConfineCase
{
    const char* path; // after the root folder of the test
    bool allowed;
    const char* confined; // the normalised path below the test's root, when allowed
};

TEST_F(Confinement, PathsBelowARootByTextAndByRealPath)
{
    const CPathConfinement rules(
        {wxString::FromUTF8(m_apps + "/"), wxString::FromUTF8(m_root / "update-link/")});
    const ConfineCase cases[] = {
        {"/Applications/Client.app/Contents/MacOS/file", true,
         "/Applications/Client.app/Contents/MacOS/file"},
        // Not there yet: the deepest existing part decides.
        {"/Applications/Client.app/Contents/Resources/new/x.bin", true,
         "/Applications/Client.app/Contents/Resources/new/x.bin"},
        {"/Applications/Client.app/Contents/MacOS/../Resources/readme.txt", true,
         "/Applications/Client.app/Contents/Resources/readme.txt"},
        {"/Applications/Other.app", true, "/Applications/Other.app"},
        {"/Applications//./Client.app", true, "/Applications/Client.app"},
        // The roots themselves are not below themselves.
        {"/Applications", false, nullptr},
        {"/Applications/Client.app/..", false, nullptr},
        {"/update-link", false, nullptr},
        // ".." out of a root.
        {"/Applications/../outside/private.txt", false, nullptr},
        {"/Applications/Client.app/Contents/MacOS/../../../../outside/x", false, nullptr},
        {"/update-link/../outside/x", false, nullptr},
        {"/outside/private.txt", false, nullptr},
        // A link inside a root pointing out, as a folder or as the file itself.
        {"/Applications/Client.app/out/private.txt", false, nullptr},
        {"/Applications/Client.app/out/new/deeper/x", false, nullptr},
        {"/Applications/secret", false, nullptr},
        {"/Applications/dangling", false, nullptr},
        // A file where a folder would be: the file is the deepest part, and inside.
        {"/Applications/Client.app/Contents/MacOS/file/x", true,
         "/Applications/Client.app/Contents/MacOS/file/x"},
        // Written through the linked root, and a link from one root into the other.
        {"/update-link/temp/a.bin", true, "/update-link/temp/a.bin"},
        {"/update-link/temp/in/Contents/MacOS/file", false, nullptr},
    };
    for (const ConfineCase& c : cases)
    {
        SCOPED_TRACE(c.path);
        wxString confined;
        EXPECT_EQ(rules.Confine(wxString::FromUTF8(m_root.path() + c.path), confined), c.allowed);
        if (c.allowed)
        {
            EXPECT_EQ(confined, wxString::FromUTF8(m_root.path() + c.confined));
        }
    }
    // The real path must lie below the root the text lies below: a link
    // from the update directory into the bundle leads out of its root even
    // where the bundle's folder is a root too.
    const CPathConfinement both({wxString::FromUTF8(m_apps), wxString::FromUTF8(m_update)});
    EXPECT_FALSE(both.Allows(wxString::FromUTF8(m_update + "/temp/in/Contents/MacOS/file")));
    EXPECT_TRUE(both.Allows(wxString::FromUTF8(m_apps + "/Client.app/Contents/MacOS/file")));
    EXPECT_FALSE(both.Allows(""));
    EXPECT_FALSE(both.Allows(wxString::FromUTF8(m_outside + "/private.txt")));
    EXPECT_FALSE(CPathConfinement({}).Allows(wxString::FromUTF8(m_apps + "/x")));
}

TEST_F(Confinement, RelativePathsAreTakenFromTheCurrentFolder)
{
    const std::string before = wxGetCwd().ToStdString();
    ASSERT_EQ(::chdir(m_apps.c_str()), 0);
    const CPathConfinement rules({"."});
    EXPECT_TRUE(rules.Allows("Client.app/Contents/MacOS/file"));
    EXPECT_FALSE(rules.Allows("../outside/private.txt"));
    EXPECT_FALSE(rules.Allows("Client.app/out/private.txt"));
    CCachedPathConfinement cached(rules);
    std::string confined;
    EXPECT_TRUE(cached.Confine(std::string("Client.app/Contents/MacOS/file"), confined));
    EXPECT_EQ(confined, m_apps + "/Client.app/Contents/MacOS/file");
    EXPECT_FALSE(cached.Confine(std::string("../outside/private.txt"), confined));
    EXPECT_FALSE(cached.Confine(std::string("Client.app/out/private.txt"), confined));
    ASSERT_EQ(::chdir(before.c_str()), 0);
}

TEST_F(Confinement, TheUpdatersRoots)
{
    ASSERT_EQ(Shell("mkdir -p '" + (m_root / "home/Library/Application Support/Tarnfold2") + "'"),
              0);
    CUpdateDirectory layout;
    ASSERT_TRUE(layout.Init(wxString::FromUTF8(m_apps + "/Client.app/Contents/MacOS/updater"),
                            wxString::FromUTF8(m_root / "home")));
    ASSERT_TRUE(layout.CreateUpdateDirectory());
    const CPathConfinement update = CPathConfinement::ForUpdate(layout);
    const CPathConfinement downloads = CPathConfinement::ForDownloads(layout);
    const struct
    {
        const char* constant;
        bool download;
    } folders[] = {{"%app%", false},          {"%updaterres%", false},
                   {"%tarnfold_app%", false}, {"%app%../Resources/", false},
                   {"%updater%", true},       {"%updatertemp%", true}};
    for (const auto& folder : folders)
    {
        SCOPED_TRACE(folder.constant);
        const wxString path = layout.ReplaceDirectoryConstants(wxString(folder.constant) + "x.bin");
        EXPECT_TRUE(update.Allows(path));
        EXPECT_EQ(downloads.Allows(path), folder.download);
    }
    for (const char* escape : {"%app%../../../../x", "%updaterres%../../../../../../x",
                               "%tarnfold_app%../x", "%updater%../x", "%updatertemp%../../x"})
        EXPECT_FALSE(update.Allows(layout.ReplaceDirectoryConstants(escape))) << escape;
}

// The cached confinement of a read answers exactly as the uncached check,
// over every kind of part a path can cross: links inside, outside, into the
// other root, dangling and looping, missing folders, a file where a folder
// would be, and a folder of many files among which some are links out. Each
// path is asked in two orders so that answers come from the cache too.
TEST_F(Confinement, TheCachedConfinementAnswersAsTheUncachedOne)
{
    const std::string many = m_apps + "/many";
    ASSERT_EQ(Shell("mkdir -p '" + many + "' '" + m_apps + "/swap'"), 0);
    for (int n = 0; n < 300; ++n)
        WriteFile(many + "/f" + std::to_string(n), "x");
    for (int n = 0; n < 10; ++n)
    {
        ASSERT_EQ(::symlink(m_outside.c_str(), (many + "/out" + std::to_string(n)).c_str()), 0);
        ASSERT_EQ(
            ::symlink((m_apps + "/Client.app").c_str(), (many + "/in" + std::to_string(n)).c_str()),
            0);
    }
    ASSERT_EQ(::symlink((m_apps + "/loop").c_str(), (m_apps + "/loop").c_str()), 0);
    ASSERT_EQ(::symlink("out0", (many + "/via").c_str()), 0); // a link to a link out

    std::vector<std::string> paths;
    const char* folders[] = {"/Applications",
                             "/Applications/Client.app",
                             "/Applications/Client.app/Contents/MacOS",
                             "/Applications/Client.app/Contents/MacOS/file",
                             "/Applications/Client.app/out",
                             "/Applications/secret",
                             "/Applications/dangling",
                             "/Applications/loop",
                             "/Applications/missing/deeper",
                             "/Applications/many/in3",
                             "/Applications/many/out4",
                             "/Applications/many/via",
                             "/update-link",
                             "/update-link/temp",
                             "/update-link/temp/in/Contents",
                             "/home/update/temp",
                             "/outside",
                             "/Applications/..",
                             "/"};
    const char* names[] = {"", "/x", "/new/deeper/x", "/../x", "/file", "/private.txt", "/."};
    for (const char* folder : folders)
        for (const char* name : names)
            paths.push_back(m_root.path() + folder + name);
    for (int n = 0; n < 300; n += 7)
        paths.push_back(many + "/f" + std::to_string(n));
    for (const char* name : {"/out1", "/out2/x", "/in1", "/in2/Contents/MacOS/file", "/via",
                             "/missing", "/f3/x", "/f4/../f5"})
        paths.push_back(many + name);
    paths.push_back(m_apps + "/x\0y"); // a NUL is refused (below, as the character)

    const CPathConfinement rootSets[] = {
        CPathConfinement(
            {wxString::FromUTF8(m_apps + "/"), wxString::FromUTF8(m_root / "update-link/")}),
        CPathConfinement({wxString::FromUTF8(m_apps), wxString::FromUTF8(m_update)}),
        CPathConfinement({wxString::FromUTF8(m_update)}), CPathConfinement({"/"}),
        CPathConfinement({wxString::FromUTF8(m_root / "missing-root")})};
    int allowed = 0, refused = 0;
    for (const CPathConfinement& rules : rootSets)
    {
        CCachedPathConfinement cached(rules);
        for (int pass = 0; pass < 2; ++pass)
            for (size_t i = 0; i < paths.size(); ++i)
            {
                std::string text = paths[pass == 0 ? i : paths.size() - 1 - i];
                const size_t nul = text.find("\\0");
                wxString path = wxString::FromUTF8(text);
                if (nul != std::string::npos)
                    path = wxString::FromUTF8(text.substr(0, nul)) + wxUniChar(0) +
                           wxString::FromUTF8(text.substr(nul + 2));
                SCOPED_TRACE(text);
                wxString expected, got;
                const bool allows = rules.Confine(path, expected);
                EXPECT_EQ(cached.Confine(path, got), allows);
                EXPECT_EQ(got, expected);
                std::string utf8;
                EXPECT_EQ(cached.Confine(path.utf8_string(), utf8), allows);
                EXPECT_EQ(wxString::FromUTF8(utf8), expected);
                ++(allows ? allowed : refused);
            }
    }
    // The tree is what the cases take it to be: both answers occur, and the
    // plain files of the crowded folder are inside while its links out are not.
    EXPECT_GT(allowed, 100);
    EXPECT_GT(refused, 100);
    CCachedPathConfinement apps(CPathConfinement({wxString::FromUTF8(m_apps)}));
    EXPECT_TRUE(apps.Allows(wxString::FromUTF8(many + "/f5")));
    EXPECT_TRUE(apps.Allows(wxString::FromUTF8(many + "/in5/Contents/MacOS/file")));
    EXPECT_FALSE(apps.Allows(wxString::FromUTF8(many + "/out5")));
    EXPECT_FALSE(apps.Allows(wxString::FromUTF8(many + "/out5/private.txt")));
    EXPECT_FALSE(apps.Allows(wxString::FromUTF8(many + "/via/new/x")));

    // The cache holds what the file system was when it looked: a folder
    // turned into a link out afterwards is refused by a new pass only.
    EXPECT_TRUE(apps.Allows(wxString::FromUTF8(m_apps + "/swap/x")));
    ASSERT_EQ(Shell("rmdir '" + m_apps + "/swap'"), 0);
    ASSERT_EQ(::symlink(m_outside.c_str(), (m_apps + "/swap").c_str()), 0);
    EXPECT_TRUE(apps.Allows(wxString::FromUTF8(m_apps + "/swap/x")));
    EXPECT_FALSE(CCachedPathConfinement(CPathConfinement({wxString::FromUTF8(m_apps)}))
                     .Allows(wxString::FromUTF8(m_apps + "/swap/x")));
    EXPECT_FALSE(CPathConfinement({wxString::FromUTF8(m_apps)})
                     .Allows(wxString::FromUTF8(m_apps + "/swap/x")));
}

// A path is Unicode text or nothing: its UTF-8 form is refused unless it is
// well-formed, its wide form unless every character is a Unicode scalar
// value, so the two forms of one text always get the same answer. wx
// decodes some malformed forms (an overlong '/', a surrogate, past
// U+10FFFF) into characters it cannot encode again; an overlong '/' is a
// separator to wx but part of a name to the file system.
TEST_F(Confinement, TextThatIsNotUnicodeIsRefusedInEitherForm)
{
    const struct
    {
        const char* name; // UTF-8 bytes below the root
        bool unicode;
    } names[] = {
        {"caf\xc3\xa9", true},
        {"\xe2\x82\xac\xf0\x9f\x93\xa6", true},
        {"\xed\x9f\xbf\xee\x80\x80", true},     // U+D7FF and U+E000, around the surrogates
        {"\xef\xbf\xbf\xf4\x8f\xbf\xbf", true}, // U+FFFF and U+10FFFF
        {"o\xf4\xaf\xb4\x85", false},           // past U+10FFFF
        {"\xf4\x90\x80\x80", false},            // U+110000
        {"\xf5\x80\x80\x80", false},
        {"\xed\xa0\x80", false}, // surrogates
        {"\xed\xbf\xbf", false},
        {"\xed\xa0\xbd\xed\xb2\xa9", false}, // a surrogate pair written as two
        {"\xc0\xaf", false},                 // overlong forms of '/'
        {"Client.app\xe0\x80\xaf..\xe0\x80\xaf..\xe0\x80\xafoutside", false},
        {"\xf0\x80\x80\xaf", false},
        {"x\xe2\x82", false}, // cut short
        {"x\x80", false},     // a continuation byte without a lead
        {"\xfe\xff", false},
    };
    const CPathConfinement rules({wxString::FromUTF8(m_apps)});
    CCachedPathConfinement cached(rules);
    for (const auto& c : names)
    {
        SCOPED_TRACE(c.name);
        const std::string bytes = m_apps + "/" + c.name;
        std::string utf8;
        EXPECT_EQ(cached.Confine(bytes, utf8), c.unicode);
        const wxString text = wxString::FromUTF8(bytes);
        wxString confined, viaCache;
        if (c.unicode)
        {
            EXPECT_EQ(utf8, bytes);
            EXPECT_TRUE(rules.Confine(text, confined));
            EXPECT_EQ(confined.utf8_string(), bytes);
        }
        else if (!text.empty()) // what wx decodes from it, when anything
        {
            EXPECT_FALSE(rules.Confine(text, confined));
            EXPECT_FALSE(cached.Confine(text, viaCache));
        }
    }
    // Wide texts that hold characters with no UTF-8 form, whatever made them.
    for (const wxUniChar::value_type character :
         {0xD800u, 0xDBFFu, 0xDC00u, 0xDFFFu, 0x110000u, 0x12FD05u, 0x7FFFFFFFu})
    {
        SCOPED_TRACE(character);
        const wxString text = wxString::FromUTF8(m_apps + "/x") + wxUniChar(character);
        wxString confined, viaCache;
        EXPECT_FALSE(rules.Confine(text, confined));
        EXPECT_FALSE(cached.Confine(text, viaCache));
        EXPECT_FALSE(rules.Allows(text));
    }
}

int ModeOf(const std::string& path)
{
    struct stat info;
    return ::stat(path.c_str(), &info) == 0 ? static_cast<int>(info.st_mode & 07777) : -1;
}

// Sets a umask for the life of the object.
class Umask
{
public:
    explicit Umask(mode_t mask) : m_previous(::umask(mask)) {}
    ~Umask() { ::umask(m_previous); }

private:
    mode_t m_previous;
};

TEST(PathRules, MakeFoldersGivesExactlyTheModeWhateverTheUmask)
{
    for (mode_t mask : {000, 022, 077, 0777})
    {
        SCOPED_TRACE(mask);
        TempDir dir;
        ASSERT_EQ(::mkdir((dir / "old").c_str(), 0750), 0);
        {
            Umask scoped(mask);
            EXPECT_TRUE(CPathRules::MakeFolders(wxString::FromUTF8(dir / "old/a/b/c/"), 0755));
            EXPECT_TRUE(CPathRules::MakeFolders(wxString::FromUTF8(dir / "p"), 0700));
        }
        EXPECT_EQ(ModeOf(dir / "old"), 0750) << "an existing folder is left as it is";
        EXPECT_EQ(ModeOf(dir / "old/a"), 0755);
        EXPECT_EQ(ModeOf(dir / "old/a/b/c"), 0755);
        EXPECT_EQ(ModeOf(dir / "p"), 0700);
    }
}

TEST(PathRules, MakeFoldersAndCanMakeFoldersAgree)
{
    TempDir dir;
    WriteFile(dir / "file", "x");
    ASSERT_EQ(::symlink((dir / "file").c_str(), (dir / "link").c_str()), 0);
    const struct
    {
        std::string folder;
        bool possible;
    } cases[] = {{dir.path(), true},        {dir / "new/deeper", true}, {dir / "file", false},
                 {dir / "file/sub", false}, {dir / "link/sub", false},  {dir / "a/../b", true}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.folder);
        EXPECT_EQ(CPathRules::CanMakeFolders(wxString::FromUTF8(c.folder)), c.possible);
        EXPECT_FALSE(Exists(dir / "new")) << "only looks";
    }
    for (const auto& c : cases)
        EXPECT_EQ(CPathRules::MakeFolders(wxString::FromUTF8(c.folder), 0700), c.possible)
            << c.folder;
    EXPECT_TRUE(Exists(dir / "new/deeper"));
    EXPECT_TRUE(Exists(dir / "b"));
    EXPECT_FALSE(Exists(dir / "a"));
}
} // namespace

TEST(PathRules, ExtractFilePath)
{
    EXPECT_EQ(ExtractFilePath("/a/b/c.txt", "/"), "/a/b");
    EXPECT_EQ(ExtractFilePath("c.txt", "/"), "c.txt");
    EXPECT_EQ(ExtractFilePath("/c.txt", "/"), "");
    EXPECT_EQ(ExtractFilePath("a\\b/c", "\\/"),
              "a"); // first character of the separator only
}

} // namespace tarnfold
