// Releases built with patches from older releases (--delta-from): what the
// manifest lists and where the files go, that every patch applied to its
// older file reproduces the new one, which patches are dropped, what a
// rebuild reuses and refuses; and the verify mode applying the patches.
#include "ManifestBuilder.h"
#include "ScratchLayout.h"
#include "Servers.h"
#include "TestSupport.h"
#include "ToolTestSupport.h"
#include "ZstdTestData.h"

#include "tarnfold/core/Sha256.h"
#include "tarnfold/core/ZstdPatch.h"
#include "tarnfold/model/Actions.h"
#include "tarnfold/model/UpdateInfo.h"

#include <gtest/gtest.h>

#include <map>

namespace tarnfold
{

using namespace tarnfold_test;

namespace
{
// Every download URL of the built manifests starts with this; Local maps the rest of a URL onto
// the files output.
const std::string BASE_URL = "https://dl.example.com/r/2.0/";

std::string Sha256(const std::string& data)
{
    // The hex digest text compared with the manifest's attributes; the swap in the verify test
    // takes it to be 64 characters.
    return CSha256::OfBytes(data.data(), data.size()).ToStdString();
}

wxString Wx(const std::string& path)
{
    return wxString::FromUTF8(path);
}

// Three releases: 1.0 and 1.1 (older ones users still run) and 2.0.
class DeltaReleaseTest : public ::testing::Test
{
protected:
    // Each path stands for one case: bin/editor differs in all three releases, doc/help.txt has
    // one base shared by 1.0 and 1.1, model.dat's patch should be dropped, and added.txt has no
    // older file.
    void SetUp() override
    {
        // Changed in every release: a patch from each older version.
        m_editor[0] = MakeData(200 * 1024, 1);
        m_editor[1] = EditData(m_editor[0]);
        m_editor[2] = EditData(m_editor[1]);
        // The same in 1.0 and 1.1: one patch serves both.
        m_help[0] = m_help[1] = MakeData(100 * 1024, 2);
        m_help[2] = EditData(m_help[0]);
        // Rewritten from scratch in 2.0: a patch is no smaller than the
        // compressed file.
        m_model[0] = m_model[1] = MakeData(100 * 1024, 3);
        m_model[2] = MakeData(100 * 1024, 4);
        // All three releases get the same three paths with that release's content.
        for (int r = 0; r < 3; ++r)
        {
            AddReleaseFile(Release(r), "bin/editor", m_editor[r], true);
            AddReleaseFile(Release(r), "doc/help.txt", m_help[r]);
            AddReleaseFile(Release(r), "model.dat", m_model[r]);
        }
        // New in 2.0: nothing to patch from.
        AddReleaseFile(Release(2), "added.txt", MakeData(50 * 1024, 5));
    }

    // Folders run r/1.0, r/1.1 and r/1.2; only the version option calls the last one 2.0.
    std::string Release(int r) const { return m_dir / ("r/1." + std::to_string(r)); }

    // The manifest compares against 1.1 only, while patches are made from both 1.0 and 1.1.
    CReleaseOptions Options() const
    {
        CReleaseOptions options;
        options.m_strNewFolder = Release(2);
        options.m_oldFolders = {Release(1)};
        options.m_strVersion = "2.0";
        options.m_strBaseUrl = BASE_URL;
        options.m_strFilesOutput = m_dir / "out";
        options.m_deltaFrom = {Release(0), Release(1)};
        return options;
    }

    // Reads manifest back with the updater's reader: file name -> action.
    std::map<std::string, const CActionDownload*> ReadBack(const std::string& manifest)
    {
        // EXPECT rather than ASSERT, as gtest's ASSERT macros only work in functions returning
        // void. Action 0 of each file is taken as its download.
        const std::string path = m_scratch.GetRoot().utf8_string() + "m.xml";
        WriteFile(path, manifest);
        wxString why;
        EXPECT_TRUE(m_scratch.ReadManifest(Wx(path), why)) << why;
        std::map<std::string, const CActionDownload*> downloads;
        const CUpdateInfo& info = m_scratch.GetInfo();
        for (int f = 0; f < info.GetFileCount(); ++f)
            downloads[info.GetFileData(f)->GetName().ToStdString()] =
                ActionAs<CActionDownload>(info.GetFileData(f)->GetAction(0));
        return downloads;
    }

    // The file below the files output that url stands for.
    std::string Local(const wxString& url) const
    {
        wxString relative;
        // A URL outside BASE_URL records a failure and maps to the bare output folder.
        EXPECT_TRUE(url.StartsWith(BASE_URL, &relative)) << url;
        return m_dir / ("out/" + relative.ToStdString());
    }

    // Applies every patch of download to the older file it names (looked up
    // in the older releases by path) and decodes every compressed file: the
    // results, which must all be want; the number of patches applied.
    int ApplyAll(const CActionDownload* download, const std::string& relative,
                 const std::string& want)
    {
        // Every patch and every compressed file is decoded into the same m_dir/result, overwriting
        // the one before, and checked against want at once.
        int applied = 0;
        for (int p = 0; p < download->GetPatchCount(); ++p)
        {
            const CDownloadPatch& patch = download->GetPatch(p);
            std::string base;
            // For doc/help.txt both older releases match; the later one is used, with the same
            // bytes either way.
            for (int r = 0; r < 2; ++r)
                if (Sha256(ReadFile(Release(r) + "/" + relative)) == patch.GetBaseSha256())
                    base = Release(r) + "/" + relative;
            EXPECT_FALSE(base.empty()) << "no older release holds the base of " << patch.GetUrl();
            const std::string file = Local(patch.GetUrl());
            EXPECT_EQ(Sha256(ReadFile(file)), patch.GetSha256());
            EXPECT_EQ(static_cast<long long>(ReadFile(file).size()), patch.GetSize());
            EXPECT_EQ(
                CZstdPatch::DecodeFileTo(Wx(file), Wx(base), Wx(m_dir / "result"), CZstdExpected()),
                DECODE_OK);
            EXPECT_TRUE(ReadFile(m_dir / "result") == want) << patch.GetUrl();
            ++applied;
        }
        for (int c = 0; c < download->GetCompressedCount(); ++c)
        {
            const std::string file = Local(download->GetCompressed(c).GetUrl());
            EXPECT_EQ(Sha256(ReadFile(file)), download->GetCompressed(c).GetSha256());
            // A compressed file decodes with no base, given as an empty wxString.
            EXPECT_EQ(CZstdPatch::DecodeFileTo(Wx(file), wxString(), Wx(m_dir / "result"),
                                               CZstdExpected()),
                      DECODE_OK);
            EXPECT_TRUE(ReadFile(m_dir / "result") == want);
        }
        return applied;
    }

    TempDir m_dir;
    CScratchLayout m_scratch;
    std::string m_editor[3], m_help[3], m_model[3];
};
} // namespace

TEST_F(DeltaReleaseTest, PatchesFromEveryOlderReleaseReproduceTheNewFiles)
{
    CManifestBuilder builder;
    wxString error;
    ASSERT_TRUE(builder.Build(Options(), error)) << error;
    ASSERT_TRUE(builder.WriteContentTree(error)) << error;
    auto downloads = ReadBack(builder.GetManifest());
    // Four paths in release 2, each with one download action.
    ASSERT_EQ(downloads.size(), 4u);

    struct Case
    {
        std::string file;
        std::string content;
        int patches;
    };
    // bin/editor has two different bases, doc/help.txt one base shared by two releases,
    // model.dat's patch is dropped and added.txt has no base.
    const Case cases[] = {
        {"bin/editor", m_editor[2], 2},
        {"doc/help.txt", m_help[2], 1},
        {"model.dat", m_model[2], 0},
        {"added.txt", ReadFile(Release(2) + "/added.txt"), 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.file);
        const CActionDownload* download = downloads[c.file];
        ASSERT_NE(download, nullptr);
        EXPECT_EQ(download->GetPatchCount(), c.patches);
        EXPECT_EQ(download->GetCompressedCount(), 1);
        EXPECT_EQ(ApplyAll(download, c.file, c.content), c.patches);
        const std::string sha256 = Sha256(c.content);
        EXPECT_EQ(download->GetCompressed(0).GetUrl(), BASE_URL + "delta/" + sha256 + "/full.zst");
        for (int p = 0; p < download->GetPatchCount(); ++p)
        {
            const CDownloadPatch& patch = download->GetPatch(p);
            EXPECT_EQ(patch.GetUrl(),
                      BASE_URL + "delta/" + sha256 + "/from-" + patch.GetBaseSha256() + ".patch");
            // A kept patch is smaller than KEEP_PATCH_PERCENT percent of the file's full
            // compressed size.
            EXPECT_LT(patch.GetSize() * 100,
                      download->GetCompressed(0).GetSize() * CReleaseDelta::KEEP_PATCH_PERCENT);
        }
    }
    const CReleaseDelta* delta = builder.GetDelta();
    ASSERT_NE(delta, nullptr);
    // Two patches for bin/editor plus one for doc/help.txt; model.dat's is the dropped one.
    EXPECT_EQ(delta->GetPatchCount(), 3);
    EXPECT_EQ(delta->GetDroppedPatchCount(), 1) << "model.dat's patch";
    ASSERT_EQ(delta->GetNotes().size(), 1u);
    EXPECT_TRUE(delta->GetNotes()[0].StartsWith("model.dat: the patch from "))
        << delta->GetNotes()[0];
    // Only the delta tree in the output folder: no scratch folder, no
    // dropped patch.
    EXPECT_EQ(Shell("test \"$(find '" + m_dir / "out" + "' -type f | wc -l)\" = 7"), 0);
    // The seven files counted above are the three kept patches and four full.zst; this checks that
    // delta is the only entry at the top of the output.
    EXPECT_EQ(Shell("test \"$(find '" + m_dir / "out" + "' -mindepth 1 -maxdepth 1)\" = '" +
                    m_dir / "out/delta" + "'"),
              0);
}

TEST_F(DeltaReleaseTest, ARebuildReusesTheTreeAndRefusesWhatDoesNotBelong)
{
    CManifestBuilder first;
    wxString error;
    ASSERT_TRUE(first.Build(Options(), error) && first.WriteContentTree(error)) << error;
    CManifestBuilder again;
    ASSERT_TRUE(again.Build(Options(), error) && again.WriteContentTree(error)) << error;
    // The second build finds the tree already written and must yield the same manifest.
    EXPECT_EQ(again.GetManifest(), first.GetManifest());

    // A patch in the tree that makes something else than its name says.
    const std::string sha256 = Sha256(m_editor[2]);
    const std::string base = Sha256(m_editor[1]);
    const std::string patch = m_dir / ("out/delta/" + sha256 + "/from-" + base + ".patch");
    const std::string other = m_dir / ("out/delta/" + Sha256(m_help[2]) + "/full.zst");
    // doc/help.txt's compressed file copied over bin/editor's patch from 1.1: it has the right
    // name and is a valid file but decodes to something else, so the build fails and leaves no
    // manifest.
    Shell("cp '" + other + "' '" + patch + "'");
    CManifestBuilder damaged;
    EXPECT_FALSE(damaged.Build(Options(), error));
    EXPECT_TRUE(error.Contains("does not decode to the file")) << error;
    EXPECT_TRUE(error.Contains(Wx(patch))) << error;
    EXPECT_TRUE(damaged.GetManifest().empty());
}

TEST_F(DeltaReleaseTest, OptionsThatCannotWork)
{
    struct Case
    {
        const char* label;
        std::function<void(CReleaseOptions&)> change;
        const char* error;
    };
    // Each case changes one option of a working set and names the text its error must hold.
    const Case cases[] = {
        {"no files output", [](CReleaseOptions& o) { o.m_strFilesOutput.clear(); },
         "--files-output"},
        {"an older release that is no folder",
         [this](CReleaseOptions& o) { o.m_deltaFrom.push_back(m_dir / "missing"); },
         "not a folder of an older release"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.label);
        CReleaseOptions options = Options();
        c.change(options);
        CManifestBuilder builder;
        wxString error;
        EXPECT_FALSE(builder.Build(options, error));
        EXPECT_TRUE(error.Contains(c.error)) << error;
    }
    // In the plain layout the release's own files are served below the base
    // URL beside the delta tree.
    const std::string clash = "delta/" + Sha256(m_help[2]) + "/full.zst";
    // A release file at a delta tree path clashes only in the plain layout; content-addressed
    // layout puts release files below files/ instead.
    AddReleaseFile(Release(2), clash, "a file of the release");
    CManifestBuilder builder;
    wxString error;
    EXPECT_FALSE(builder.Build(Options(), error));
    EXPECT_TRUE(error.Contains("has the name of a patch or compressed file: " + clash)) << error;
    CReleaseOptions contentAddressed = Options();
    contentAddressed.m_bContentAddressed = true;
    EXPECT_TRUE(builder.Build(contentAddressed, error)) << error;
}

TEST_F(DeltaReleaseTest, ContentAddressedFilesAndTheDeltaTreeShareTheOutputFolder)
{
    CReleaseOptions options = Options();
    options.m_bContentAddressed = true;
    CManifestBuilder builder;
    wxString error;
    ASSERT_TRUE(builder.Build(options, error) && builder.WriteContentTree(error)) << error;
    auto downloads = ReadBack(builder.GetManifest());
    const CActionDownload* editor = downloads["bin/editor"];
    ASSERT_NE(editor, nullptr);
    const std::string sha256 = Sha256(m_editor[2]);
    // Content-addressed URLs are files/SHA-256/base name, beside the delta tree under the same
    // output.
    EXPECT_EQ(editor->GetDownloadLocation(0), BASE_URL + "files/" + sha256 + "/editor");
    EXPECT_TRUE(ReadFile(m_dir / ("out/files/" + sha256 + "/editor")) == m_editor[2]);
    EXPECT_EQ(ApplyAll(editor, "bin/editor", m_editor[2]), 2);
}

// The command line, and verify applying the patches as a user's updater
// would, from a real server.
TEST_F(DeltaReleaseTest, VerifyAppliesThePatchesToTheOlderReleases)
{
    TempDir www;
    // The server's root holds the manifest and, below r/, the release's files and delta tree.
    NginxServer server(NginxServer::Options{www.path(), "", "", ""});
    ASSERT_TRUE(server.ok()) << server.errorLog();
    ASSERT_EQ(Shell("cp -r '" + Release(2) + "' '" + www / "r" + "'"), 0);
    const ToolRun built =
        RunTool({"build", "--new", Release(2), "--old", Release(1), "--delta-from", Release(0),
                 "--delta-from", Release(1), "--version", "2.0", "--base-url", server.url("/r/"),
                 "--files-output", www / "r", "--output", www / "updatefile.xml"});
    ASSERT_EQ(built.status, 0) << built.output;
    // Three patches kept and four compressed files, with model.dat's patch dropped and its note
    // printed.
    EXPECT_NE(built.output.find("/delta/: 3 patches"), std::string::npos) << built.output;
    EXPECT_NE(built.output.find("1 dropped as not clearly smaller), 4 compressed files"),
              std::string::npos)
        << built.output;
    EXPECT_NE(built.output.find("note: model.dat: the patch from"), std::string::npos)
        << built.output;

    // Given the older releases, verify fetches every patch and applies it to the matching older
    // file.
    ToolRun run = RunTool({"verify", "--delta-from", Release(0), "--delta-from", Release(1),
                           server.url("/updatefile.xml")});
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(
        run.output.find("ok       bin/editor: the patch applied to " + Release(0) + "/bin/editor"),
        std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find("4 file entries, 4 download locations fetched, 3 patches (3 "
                              "applied) and 4 compressed files fetched: no problems"),
              std::string::npos)
        << run.output;

    // Without the older releases the patches are fetched and checked, not applied.
    run = RunTool({"verify", www / "updatefile.xml"});
    // Without them the patches are still fetched and their digests checked.
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("3 patches (0 applied)"), std::string::npos) << run.output;

    // The patches from 1.0 and 1.1 swap bases: each is whole and applies to
    // a file that exists, but makes another file.
    const std::string base0 = Sha256(m_editor[0]), base1 = Sha256(m_editor[1]);
    std::string manifest = ReadFile(www / "updatefile.xml");
    const size_t at0 = manifest.find("base-sha256=\"" + base0);
    const size_t at1 = manifest.find("base-sha256=\"" + base1);
    ASSERT_NE(at0, std::string::npos);
    ASSERT_NE(at1, std::string::npos);
    // 13 is the length of base-sha256=", so each replace overwrites exactly the 64-character
    // digest after it.
    manifest.replace(at0 + 13, 64, base1);
    manifest.replace(at1 + 13, 64, base0);
    WriteFile(www / "swapped.xml", manifest);
    // A compressed file damaged on the server.
    const std::string compressed = www / ("r/delta/" + Sha256(m_help[2]) + "/full.zst");
    std::string bytes = ReadFile(compressed);
    // Flipping the lowest bit of the middle byte changes the file's SHA-256.
    bytes[bytes.size() / 2] ^= 1;
    WriteFile(compressed, bytes);
    run = RunTool(
        {"verify", "--delta-from", Release(0), "--delta-from", Release(1), www / "swapped.xml"});
    // bin/editor's two swapped patches now decode to the wrong file and doc/help.txt's compressed
    // file fails its digest: three problems, exit status 1.
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_NE(run.output.find("PROBLEM  bin/editor: the patch " + server.url("/r/delta/")),
              std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find("the decoded file is not the one expected"), std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find("PROBLEM  doc/help.txt: the compressed file has the SHA-256 "),
              std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find(": 3 problems"), std::string::npos) << run.output;
}

} // namespace tarnfold
