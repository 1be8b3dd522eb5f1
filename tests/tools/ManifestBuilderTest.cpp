// The manifest builder: what it lists for a release, how it escapes and
// encodes, and what it refuses to write.
#include "ManifestBuilder.h"
#include "ScratchLayout.h"
#include "TestSupport.h"
#include "ToolTestSupport.h"

#include "tarnfold/core/DirectoryConstants.h"
#include "tarnfold/core/FileReplace.h"
#include "tarnfold/core/MD5.h"
#include "tarnfold/model/Actions.h"
#include "tarnfold/model/UpdateInfo.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>

namespace tarnfold
{

using namespace tarnfold_test;

namespace
{
// One file entry as the updater's reader gives it back, in short.
struct ReadEntry
{
    // The entry's name as the reader returns it, relative to the release folder, such as
    // "added/new file.txt".
    std::string name;
    // The MD5 the manifest gives for the file; it is empty for an entry whose only action is a
    // delete.
    std::string hash;
    std::string actions; // action types joined by ','
    // Only the first download location is kept, and it stays empty when the entry has no download
    // action.
    std::string location;
    std::string copyTarget; // relative to the install folder
};

// Each test gets a fresh m_dir, under which "old" and "new" hold the releases being compared, and
// its own scratch layout, into which the built manifest is read back.
class BuilderTest : public ::testing::Test
{
protected:
    std::string Old(const std::string& name) const { return m_dir / ("old/" + name); }

    CReleaseOptions Options() const
    {
        CReleaseOptions options;
        options.m_strNewFolder = m_dir / "new";
        options.m_strVersion = "2.0.0";
        options.m_strIntroduction = "Faster start-up.";
        options.m_strBaseUrl = "https://dl.example.com/r/2.0";
        return options;
    }

    // Reads the built manifest with the updater's reader, the way the
    // updater will, and sums up its entries.
    std::vector<ReadEntry> ReadBack(const std::string& manifest,
                                    const wxString& installFolder = DIRECTORY_APP)
    {
        // EXPECT rather than ASSERT is used here because gtest's fatal assertions only compile in
        // functions that return void, and this one returns the entries.
        EXPECT_TRUE(m_scratch.IsReady());
        // The root is joined to "m.xml" with no separator added between them.
        const std::string path = m_scratch.GetRoot().utf8_string() + "m.xml";
        WriteFile(path, manifest);
        wxString why;
        // On failure, why carries the reader's own reason and is printed beside the assertion.
        EXPECT_TRUE(m_scratch.ReadManifest(wxString::FromUTF8(path), why)) << why;
        const CUpdateInfo& info = m_scratch.GetInfo();
        // This is the folder the install-folder constant maps to in the scratch layout. Stripping
        // it from each copy target keeps the expectations relative, for example
        // "Resources/keep.txt".
        const wxString installed = m_scratch.FolderOf(installFolder);
        std::vector<ReadEntry> entries;
        // Files come back in the reader's order, which is the manifest's order; the tests compare
        // that order entry for entry.
        for (int f = 0; f < info.GetFileCount(); ++f)
        {
            const CFileData* file = info.GetFileData(f);
            ReadEntry entry;
            entry.name = file->GetName().utf8_string();
            entry.hash = file->GetFileHash().utf8_string();
            for (int a = 0; a < file->GetActionCount(); ++a)
            {
                const CAction* action = file->GetAction(a);
                // The types are joined in action order, for example "download,copy,chmod" for an
                // executable file.
                entry.actions += (a ? "," : "") + action->GetType().utf8_string();
                // ActionAs gives null when the action is of another type, so each of these
                // branches only fills in its own field.
                if (const auto* download = ActionAs<CActionDownload>(action))
                    entry.location = download->GetDownloadLocation(0).utf8_string();
                if (const auto* copy = ActionAs<CActionCopy>(action))
                {
                    // Every copy in a built manifest has to overwrite what is already installed,
                    // and this is checked for each file read back.
                    EXPECT_TRUE(copy->IsOverwrite());
                    wxString relative;
                    // StartsWith leaves the remainder after the install folder in relative. A
                    // target outside that folder fails this check and leaves copyTarget empty.
                    EXPECT_TRUE(copy->GetNewLocation().StartsWith(installed, &relative));
                    entry.copyTarget = relative.utf8_string();
                }
            }
            entries.push_back(entry);
        }
        return entries;
    }

    // This is the digest of the file on disk, compared with the hash the manifest lists.
    std::string Md5(const std::string& path)
    {
        return CMd5::OfFile(wxString::FromUTF8(path)).utf8_string();
    }

    TempDir m_dir;
    CScratchLayout m_scratch;
};

// keep.txt is the same in both releases. changed.txt differs in content, flag.sh differs only in
// mode, two files are new, and two old files are gone.
TEST_F(BuilderTest, ListsEveryFileOfTheReleaseAndRemovedFilesInOrder)
{
    const std::string oldDir = m_dir / "old", newDir = m_dir / "new";
    for (const std::string& dir : {oldDir, newDir})
    {
        AddReleaseFile(dir, "keep.txt", "same");
        // flag.sh has the same bytes in both releases but is executable only in the new one. The
        // mode change alone makes it count as changed and gives it a chmod action.
        AddReleaseFile(dir, "flag.sh", "#!/bin/sh\n", dir == newDir); // becomes executable
    }
    AddReleaseFile(oldDir, "changed.txt", "version 1");
    AddReleaseFile(newDir, "changed.txt", "version 2");
    AddReleaseFile(oldDir, "gone.txt", "old");
    AddReleaseFile(oldDir, "sub/gone.bin", "old");
    AddReleaseFile(newDir, "added/new file.txt", "new");
    AddReleaseFile(newDir, "bin/tool", "#!/bin/sh\necho tool\n", true);

    CReleaseOptions options = Options();
    options.m_oldFolders = {oldDir};
    // The sub-folder is given with both a leading and a trailing slash, yet every copy target
    // reads "Resources/name" with single slashes.
    options.m_strSubFolder = "/Resources/";
    // The close mode has to survive the round trip through the reader, as GetAppCloseMode checks
    // below.
    options.m_nCloseMode = 2;
    CManifestBuilder builder;
    wxString error;
    ASSERT_TRUE(builder.Build(options, error)) << error;
    // The four changed files are the two added ones, changed.txt and flag.sh. The two deleted are
    // gone.txt and sub/gone.bin, and keep.txt is the one unchanged file.
    EXPECT_EQ(builder.GetChangedCount(), 4);
    EXPECT_EQ(builder.GetDeletedCount(), 2);
    EXPECT_EQ(builder.GetUnchangedCount(), 1);

    const std::vector<ReadEntry> entries = ReadBack(builder.GetManifest());
    const CUpdateInfo& info = m_scratch.GetInfo();
    EXPECT_EQ(info.GetNewVersion(), "2.0.0");
    EXPECT_EQ(info.GetIntroduction(), "Faster start-up.");
    EXPECT_EQ(info.GetAppCloseMode(), 2);
    const std::string base = "https://dl.example.com/r/2.0/";
    // The new release's files come first, sorted by name, and the deletes follow. The space in
    // "new file.txt" is percent-encoded in the URL but kept as it is in the copy target.
    const std::vector<std::vector<std::string>> expected = {
        {"added/new file.txt", Md5(newDir + "/added/new file.txt"), "download,copy",
         base + "added/new%20file.txt", "Resources/added/new file.txt"},
        {"bin/tool", Md5(newDir + "/bin/tool"), "download,copy,chmod", base + "bin/tool",
         "Resources/bin/tool"},
        {"changed.txt", Md5(newDir + "/changed.txt"), "download,copy", base + "changed.txt",
         "Resources/changed.txt"},
        {"flag.sh", Md5(newDir + "/flag.sh"), "download,copy,chmod", base + "flag.sh",
         "Resources/flag.sh"},
        // Unchanged since the older release, listed all the same: an install
        // of an even older one may lack it or hold another version.
        {"keep.txt", Md5(newDir + "/keep.txt"), "download,copy", base + "keep.txt",
         "Resources/keep.txt"},
        {"gone.txt", "", "delete", "", ""},
        {"sub/gone.bin", "", "delete", "", ""},
    };
    ASSERT_EQ(entries.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i)
    {
        const std::vector<std::string> got = {entries[i].name, entries[i].hash, entries[i].actions,
                                              entries[i].location, entries[i].copyTarget};
        EXPECT_EQ(got, expected[i]) << "entry " << i;
    }
    // Entry 6 is the last one, sub/gone.bin. Its delete location is the install folder, then the
    // sub-folder, then the file's own path.
    const auto* remove = ActionAs<CActionDelete>(m_scratch.GetInfo().GetFileData(6)->GetAction(0));
    ASSERT_NE(remove, nullptr);
    EXPECT_EQ(remove->GetLocation(), m_scratch.FolderOf(DIRECTORY_APP) + "Resources/sub/gone.bin");
}

// An install of any older release given ends with the new release's files:
// whatever one of them had and the new one has not is deleted, once.
TEST_F(BuilderTest, DeletesWhatAnyOlderReleaseHad)
{
    // r1 and r2 are older releases, and r3 is given only as a patch base through m_deltaFrom. A
    // file unique to r3 is still deleted.
    const std::string r1 = m_dir / "r1", r2 = m_dir / "r2", r3 = m_dir / "r3";
    AddReleaseFile(r1, "app", "1");
    AddReleaseFile(r1, "only-in-1.txt", "1");
    AddReleaseFile(r1, "in-1-and-2.txt", "1");
    AddReleaseFile(r2, "app", "2");
    AddReleaseFile(r2, "in-1-and-2.txt", "2");
    AddReleaseFile(r2, "only-in-2.txt", "2");
    AddReleaseFile(r3, "app", "2");
    AddReleaseFile(r3, "only-in-patch-base.txt", "p");
    AddReleaseFile(m_dir / "new", "app", "2");
    AddReleaseFile(m_dir / "new", "added.txt", "3");

    CReleaseOptions options = Options();
    // The older folders are given newest first. The deletes still come out sorted by name.
    options.m_oldFolders = {r2, r1};
    options.m_deltaFrom = {r3};
    options.m_strFilesOutput = m_dir / "out";
    CManifestBuilder builder;
    wxString error;
    ASSERT_TRUE(builder.Build(options, error)) << error;
    // "app" differs from 1.0's: changed, though 2.0 and the patch base have it.
    EXPECT_EQ(builder.GetChangedCount(), 2);
    EXPECT_EQ(builder.GetUnchangedCount(), 0);
    // Four deletes, one for each name that some older release or the patch base has and the new
    // release lacks. in-1-and-2.txt is in both r1 and r2, yet it is deleted only once.
    EXPECT_EQ(builder.GetDeletedCount(), 4);
    std::vector<std::string> got;
    for (const ReadEntry& entry : ReadBack(builder.GetManifest()))
        got.push_back(entry.name + " " + entry.actions);
    const std::vector<std::string> expected = {
        "added.txt download,copy", "app download,copy",    "in-1-and-2.txt delete",
        "only-in-1.txt delete",    "only-in-2.txt delete", "only-in-patch-base.txt delete",
    };
    EXPECT_EQ(got, expected);
}

TEST_F(BuilderTest, EscapesMarkupEncodesUrlsAndGivesTheSameBytesEveryTime)
{
    // The name holds every XML-special character, a percent sign and a two-byte UTF-8 sequence.
    const std::string name = "docs/a&b <c> \"d\" \xC3\xA9%.txt";
    AddReleaseFile(m_dir / "new", name, "content");
    AddReleaseFile(m_dir / "new", "z.txt", "z");
    CReleaseOptions options = Options();
    // The introduction carries markup characters, a CR LF line break and a multi-byte character.
    options.m_strIntroduction = wxString::FromUTF8("Line <1> & \"2\"\r\nLine 3 \xE2\x9C\x93");
    // With this install folder and no sub-folder, ReadBack gets the same constant below, and each
    // copy target comes back equal to the file's name.
    options.m_strInstallDirectory = DIRECTORY_TARNFOLD_APP;

    CManifestBuilder first, second;
    wxString error;
    ASSERT_TRUE(first.Build(options, error)) << error;
    ASSERT_TRUE(second.Build(options, error)) << error;
    // Two builds from the same options must give byte-identical manifests.
    EXPECT_EQ(first.GetManifest(), second.GetManifest());
    EXPECT_NE(first.GetManifest().find("<?xml version=\"1.0\" encoding=\"UTF-8\"?>"),
              std::string::npos);

    const std::vector<ReadEntry> entries = ReadBack(first.GetManifest(), DIRECTORY_TARNFOLD_APP);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].name, name);
    // Each reserved byte is percent-encoded one at a time: & as %26, space as %20, < and > as %3C
    // and %3E, the quote as %22 and % as %25. Each UTF-8 byte becomes its own %XX, while the slash
    // is kept.
    EXPECT_EQ(entries[0].location,
              "https://dl.example.com/r/2.0/docs/a%26b%20%3Cc%3E%20%22d%22%20%C3%A9%25.txt");
    EXPECT_EQ(entries[0].copyTarget, name);
    // CR LF is written as LF, which is what any XML reader gives back.
    EXPECT_EQ(m_scratch.GetInfo().GetIntroduction().utf8_string(),
              "Line <1> & \"2\"\nLine 3 \xE2\x9C\x93");
}

// A release the updater could not install as meant is refused, with a reason.
struct Refusal
{
    const char* label;
    // It runs after a.txt has been written into newDir and the default options set, and it may
    // change either of them.
    std::function<void(const std::string& newDir, CReleaseOptions&)> setUp;
    const char* reason; // part of the message
};

TEST_F(BuilderTest, RefusesWhatTheUpdaterCannotInstall)
{
    const Refusal refusals[] = {
        {"an empty file",
         [](const std::string& dir, CReleaseOptions&) { WriteFile(dir + "/empty", ""); },
         "empty file"},
        {"nothing to download",
         [](const std::string& dir, CReleaseOptions& options)
         {
             // The old release is a sibling of the new folder, reached through "/../old".
             options.m_oldFolders = {dir + "/../old"};
             AddReleaseFile(dir + "/../old", "gone", "x");
             // With every file of the new release removed, the manifest would hold only a delete,
             // which the builder refuses.
             Shell("rm -f '" + dir + "'/*");
         },
         "at least one file"},
        {"a symbolic link",
         [](const std::string& dir, CReleaseOptions&) { Shell("ln -s a.txt '" + dir + "/link'"); },
         "symbolic link"},
        {"a file that becomes a folder",
         [](const std::string& dir, CReleaseOptions& options)
         {
             options.m_oldFolders = {dir + "/../old"};
             AddReleaseFile(dir + "/../old", "lib", "file");
             // In the old release "lib" is a file, but in the new one it is the folder holding
             // "lib/x".
             AddReleaseFile(dir, "lib/x", "now a folder");
         },
         "is a folder in the other"},
        {"a directory constant in a name",
         [](const std::string& dir, CReleaseOptions&) { WriteFile(dir + "/%app%x", "x"); },
         "directory constant"},
        {"a character XML cannot carry",
         [](const std::string& dir, CReleaseOptions&) { WriteFile(dir + "/bell\x07", "x"); },
         "reader rejects"},
        {"the end marker in the introduction",
         [](const std::string&, CReleaseOptions& options)
         { options.m_strIntroduction = "a ### b"; },
         "###"},
        {"an update request larger than one IPC message",
         [](const std::string&, CReleaseOptions& options)
         { options.m_strIntroduction = wxString('x', 300 * 1024); },
         "max-request-bytes"},
        {"a base URL that is not http(s)",
         [](const std::string&, CReleaseOptions& options)
         { options.m_strBaseUrl = "ftp://example.com/"; },
         "http://"},
        {"the download folder as install folder",
         [](const std::string&, CReleaseOptions& options)
         { options.m_strInstallDirectory = DIRECTORY_UPDATERTEMP; },
         "install folder"},
        {"a sub-folder that climbs out",
         [](const std::string&, CReleaseOptions& options) { options.m_strSubFolder = "../x"; },
         "sub-folder"},
        // The updater reads a component as the digits it starts with.
        {"a version with a word",
         [](const std::string&, CReleaseOptions& options) { options.m_strVersion = "2.1 beta"; },
         "one to ten numbers"},
        {"a version with a prefix",
         [](const std::string&, CReleaseOptions& options) { options.m_strVersion = "v2.1"; },
         "one to ten numbers"},
        {"a version with an exponent",
         [](const std::string&, CReleaseOptions& options) { options.m_strVersion = "1e3"; },
         "one to ten numbers"},
        {"an empty component",
         [](const std::string&, CReleaseOptions& options) { options.m_strVersion = "2..1"; },
         "one to ten numbers"},
        {"eleven components",
         [](const std::string&, CReleaseOptions& options)
         { options.m_strVersion = "1.2.3.4.5.6.7.8.9.10.11"; },
         "one to ten numbers"},
        {"a version of zeros",
         [](const std::string&, CReleaseOptions& options) { options.m_strVersion = "0.0.0"; },
         "greater than 0"},
    };
    // Each case gets its own TempDir, so files that one case adds never reach the next.
    for (const Refusal& refusal : refusals)
    {
        TempDir dir;
        const std::string newDir = dir / "new";
        AddReleaseFile(newDir, "a.txt", "a");
        CReleaseOptions options = Options();
        // The case's own new folder replaces the one Options points at under m_dir.
        options.m_strNewFolder = newDir;
        refusal.setUp(newDir, options);
        CManifestBuilder builder;
        wxString error;
        // EXPECT rather than ASSERT lets every case run, and the label names the case that failed.
        EXPECT_FALSE(builder.Build(options, error)) << refusal.label;
        EXPECT_NE(error.utf8_string().find(refusal.reason), std::string::npos)
            << refusal.label << ": " << error;
        // A refused build must also leave the manifest empty, not half built.
        EXPECT_TRUE(builder.GetManifest().empty()) << refusal.label;
    }
}

// Help exits 0 and says what the defaults are.
TEST_F(BuilderTest, HelpExitsZeroAndShowsTheRealDefaults)
{
    for (const char* help : {"--help", "-h"})
    {
        const ToolRun run = RunTool({help});
        EXPECT_EQ(run.status, 0) << run.output;
        EXPECT_NE(run.output.find("usage: tarnfold-manifest build"), std::string::npos)
            << run.output;
    }
    // Usage errors, such as no arguments or an unknown option, exit with 2, while a refused
    // release exits with 1, as the command test below shows.
    EXPECT_EQ(RunTool({}).status, 2);
    EXPECT_EQ(RunTool({"--nonsense"}).status, 2);
    const ToolRun build = RunTool({"build", "--help"});
    EXPECT_EQ(build.status, 0) << build.output;
    // The default shown in the help is built from the class constant, so the help text and the
    // code cannot drift apart.
    EXPECT_NE(build.output.find("(default " +
                                std::to_string(CManifestBuilder::DEFAULT_MAX_REQUEST_BYTES) + ")"),
              std::string::npos)
        << build.output;
}

// The command: a refused release writes nothing (an older manifest stays as
// it was), and reading the output back touches none of the publisher's own
// updater folders.
TEST_F(BuilderTest, CommandWritesOnlyWhatPassesAndTouchesNoRealFolder)
{
    // A fake HOME holds the publisher's updater folder, so that any update folder a run creates
    // there would show up.
    const std::string home = m_dir / "home";
    Shell("mkdir -p '" + home + "/Library/Application Support/Tarnfold2'");
    const std::string output = m_dir / "updatefile.xml";
    AddReleaseFile(m_dir / "new", "a.txt", "a");
    // "--close true" is written out as the closeapplication element checked below.
    const std::vector<std::string> args = {"build", "--new",      m_dir / "new", "--version",
                                           "2.0",   "--base-url", "http://h/r",  "--output",
                                           output,  "--close",    "true"};
    // The second argument to RunTool adds entries to the tool's environment.
    ToolRun run = RunTool(args, {"HOME=" + home});
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("1 new or changed, 0 deleted"), std::string::npos) << run.output;
    EXPECT_NE(ReadFile(output).find("<closeapplication>true</closeapplication>"),
              std::string::npos);
    // Building the manifest and reading it back must not create an update folder under the
    // publisher's updater folder.
    EXPECT_FALSE(Exists(home + "/Library/Application Support/Tarnfold2/update"));

    // A release the updater cannot install is refused without a trace.
    WriteFile(m_dir / "new/empty", "");
    // This snapshot is what the refused run must leave in place byte for byte.
    const std::string before = ReadFile(output);
    run = RunTool(args, {"HOME=" + home});
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_NE(run.output.find("nothing written"), std::string::npos) << run.output;
    EXPECT_EQ(ReadFile(output), before);
    // No draft may be left at the replacement's draft path either.
    EXPECT_FALSE(Exists(CFileReplacement::DraftPathFor(wxString::FromUTF8(output)).utf8_string()));

    // Without --version and --base-url the build is a usage error, exit 2.
    EXPECT_EQ(RunTool({"build", "--new", m_dir / "new"}).status, 2);
    EXPECT_EQ(RunTool({"build", "--help"}).status, 0);
    EXPECT_EQ(RunTool({"publish"}).status, 2);
}

// A release of 2,000 files (and 300 removed ones) is built by the command
// and read back by the updater's reader entry for entry, in order.
TEST_F(BuilderTest, CommandBuildsAReleaseOfTwoThousandFiles)
{
    // FILES entries must come out before the REMOVED deletes, which gives 2,300 entries in all.
    constexpr int FILES = 2000, REMOVED = 300;
    // Written here rather than through AddReleaseFile: a shell per file
    // would take most of the test's time (and minutes under the sanitizers).
    std::vector<std::string> names;
    // The 40 plugin folders are made up front, because WriteFile is called directly here.
    for (int p = 0; p < 40; ++p)
        std::filesystem::create_directories(m_dir / ("new/plugins/p" + std::to_string(100 + p)));
    for (int i = 0; i < FILES; ++i)
    {
        // File i goes into folder p(100 + i % 40), so consecutive files land in different folders;
        // lib numbers start at 10000 and stay five digits.
        const std::string name =
            "plugins/p" + std::to_string(100 + i % 40) + "/lib" + std::to_string(10000 + i) + ".so";
        names.push_back(name);
        WriteFile(m_dir / ("new/" + name), "file " + std::to_string(i));
        // Every seventh file, from i = 0 on, is made executable, which mixes chmod actions into
        // the listing.
        chmod((m_dir / ("new/" + name)).c_str(), i % 7 == 0 ? 0755 : 0644);
    }
    std::filesystem::create_directories(m_dir / "old/gone");
    for (int i = 0; i < REMOVED; ++i)
        WriteFile(m_dir / ("old/gone/g" + std::to_string(i)), "old");
    // The names are sorted to match the manifest's order of new files.
    std::sort(names.begin(), names.end());

    const std::string output = m_dir / "updatefile.xml";
    const ToolRun run =
        RunTool({"build", "--new", m_dir / "new", "--old", m_dir / "old", "--version", "2.0",
                 "--base-url", "http://h/r", "--output", output});
    ASSERT_EQ(run.status, 0) << run.output;
    // None of the old release's 300 files exists in the new one, so all of them are deleted and
    // none is unchanged.
    EXPECT_NE(run.output.find("2000 new or changed, 300 deleted, 0 unchanged"), std::string::npos)
        << run.output;

    const std::vector<ReadEntry> entries = ReadBack(ReadFile(output));
    ASSERT_EQ(entries.size(), size_t(FILES + REMOVED));
    for (int i = 0; i < FILES; ++i)
    {
        SCOPED_TRACE(names[i]);
        // The first FILES entries are the new files in sorted order, each with its own location,
        // copy target and digest.
        EXPECT_EQ(entries[i].name, names[i]);
        EXPECT_EQ(entries[i].location, "http://h/r/" + names[i]);
        EXPECT_EQ(entries[i].copyTarget, names[i]);
        EXPECT_EQ(entries[i].hash, Md5(m_dir / ("new/" + names[i])));
    }
    // The deletes start right at index FILES and run through to the last entry.
    EXPECT_EQ(entries[FILES].actions, "delete");
    EXPECT_EQ(entries.back().actions, "delete");
}
} // namespace

} // namespace tarnfold
