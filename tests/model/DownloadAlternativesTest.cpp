// The optional alternatives of a download action (patches against an older
// file, a compressed full file): a manifest reads the same with or without
// them, apart from the alternatives themselves; what the reader takes from
// them, what it refuses and its bounds.
#include "ManifestText.h"
#include "ModelTest.h"

#include "tarnfold/core/Sha256.h"
#include "tarnfold/model/DownloadSources.h"
#include "tarnfold/model/UpdateInfo.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <sstream>

namespace tarnfold
{

namespace
{
using model_test::DIGEST_A;
using model_test::DIGEST_B;
using model_test::DownloadFile;
using model_test::Manifest;
// A third digest of 64 lowercase hex digits, distinct from DIGEST_A and DIGEST_B, so patches and
// compressed files can name bases and results that differ from one another.
const std::string DIGEST_C = "fd61a03af4f77d870fc21e05e7e80678095c92d808cfb3b5c279ee04c74aca13";

// The alternatives of every download action, one line each.
std::string DumpAlternatives(const CUpdateInfo& info)
{
    // Each line starts with the file and action indexes, as "0.0" for the first action of the
    // first file, so a whole reading compares as one string; an action that is not a download adds
    // nothing.
    std::ostringstream out;
    for (int f = 0; f < info.GetFileCount(); ++f)
        for (int a = 0; a < info.GetFileData(f)->GetActionCount(); ++a)
            if (const auto* download = ActionAs<CActionDownload>(info.GetFileData(f)->GetAction(a)))
            {
                // Patch lines give address, base digest after "from", result digest and size, in
                // the order the reader kept them; an action's patches always come before its
                // compressed files.
                for (int p = 0; p < download->GetPatchCount(); ++p)
                {
                    const CDownloadPatch& patch = download->GetPatch(p);
                    out << f << "." << a << " patch " << patch.GetUrl() << " from "
                        << patch.GetBaseSha256() << " " << patch.GetSha256() << " "
                        << patch.GetSize() << "\n";
                }
                // Compressed lines give address, encoding, digest and size in the same way.
                for (int c = 0; c < download->GetCompressedCount(); ++c)
                {
                    const CDownloadCompressed& compressed = download->GetCompressed(c);
                    out << f << "." << a << " compressed " << compressed.GetUrl() << " "
                        << compressed.GetEncoding() << " " << compressed.GetSha256() << " "
                        << compressed.GetSize() << "\n";
                }
            }
    return out.str();
}

// Well-formed alternatives as a publisher writes them: two patches (one
// per older release) and a compressed full file, addresses with constants.
std::string Alternatives(const std::string& name)
{
    return "<patch base-sha256=\"" + DIGEST_A + "\" sha256=\"" + DIGEST_B +
           "\" size=\"120\">%updatertemp%p/" + name + ".1.patch</patch>\n<patch base-sha256=\"" +
           DIGEST_C + "\" sha256=\"" + DIGEST_A + "\" size=\"7\">http://h/" + name +
           ".2.patch</patch><compressed encoding=\"zstd\" sha256=\"" + DIGEST_C +
           "\" size=\"4096\">http://h/" + name + ".zst</compressed>";
}

// Where alternatives go into each download action of manifest.
enum EPlace
{
    PLACE_FIRST,         // before the first child
    PLACE_LAST,          // after the last one
    PLACE_AFTER_LOCATION // after the first location
};

// Only the exact opening tag of a download action matches, so an action with other attributes or
// without a type is left alone. Actions are numbered 1, 2, ... in document order.
std::string WithAlternatives(std::string manifest, EPlace place)
{
    const std::string open = "<action type=\"download\">";
    int count = 0;
    // The insert never lands before at, so the tag stays at at and searching from at + 1 moves on
    // to the next download action.
    for (size_t at = manifest.find(open); at != std::string::npos; at = manifest.find(open, at + 1))
    {
        // PLACE_FIRST inserts right after the opening tag; the other places search forward from
        // that tag.
        size_t insert = at + open.size();
        // PLACE_LAST inserts before this action's closing tag; PLACE_AFTER_LOCATION expects a
        // location inside the action and inserts after the first one found.
        if (place == PLACE_LAST)
            insert = manifest.find("</action>", at);
        else if (place == PLACE_AFTER_LOCATION)
            insert = manifest.find("</location>", at) + std::string("</location>").size();
        // Pre-increment numbers the first action 1.
        manifest.insert(insert, Alternatives(std::to_string(++count)));
    }
    return manifest;
}
} // namespace

// Reads manifests into the shared update info and keeps, for each reading, what a test compares:
// validity, model description, alternatives dump and new log lines.
class DownloadAlternativesTest : public ModelTest
{
protected:
    // Reads manifest (in reinstall mode or not); the model dumped, the log
    // lines it added, and whether it was valid.
    struct Reading
    {
        // What ReadFile returned.
        bool valid;
        // Kept apart from the dump below, so the first test can require the model equal and the
        // alternatives different.
        std::string model;
        std::string alternatives;
        // Only the lines this reading appended, not those from earlier readings in the same test.
        std::vector<std::string> log;
    };
    // Counts the log first so the slice below holds just this reading's lines; Clear empties the
    // info so readings in a loop carry nothing over.
    Reading ReadAndDump(const std::string& manifest, bool reinstall)
    {
        const size_t logged = LogLines().size();
        m_info.Clear();
        Reading reading;
        // The manifest is written to updatefile.xml, the name the closing log line of a refused
        // manifest carries.
        reading.valid = m_info.ReadFile(Write("updatefile.xml", manifest), reinstall);
        reading.model = model_test::DescribeModel(m_info, m_context.m_events,
                                                  model_test::EFileChecks::INCLUDED);
        reading.alternatives = DumpAlternatives(m_info);
        const std::vector<std::string> lines = LogLines();
        // Slices from the count taken before reading; the cast turns the size into the iterator's
        // signed difference.
        reading.log.assign(lines.begin() + static_cast<long>(logged), lines.end());
        return reading;
    }

    // A reference, so ReadAndDump, DumpAlternatives and the lookups in the tests all see the very
    // object the context holds.
    CUpdateInfo& m_info = m_context.m_info;
};

// A reader that does not know the alternatives skips them as unknown
// children of the action; this reader must read everything else the same.
TEST_F(DownloadAlternativesTest, EverythingElseReadsTheSameWithOrWithoutThem)
{
    // One manifest with 100 locations and one with 101 cover reading on both sides of a location
    // bound.
    std::string hundredLocations;
    for (int i = 0; i < 100; ++i)
        hundredLocations += "<location>http://m" + std::to_string(i) + "/x</location>";
    // Manifest three has a typed download and an action without type; WithAlternatives only
    // touches the first.
    const std::string manifests[] = {
        tarnfold_test::ReadFile(Fixture("manifest_complete.xml")),
        // Carry-over of attributes and action types, a list ended by a
        // foreign element, a download without destination.
        Manifest(DownloadFile("a", "version=\"1\" hash=\"aa\" check=\"hash\" section=\"s\"") +
                 "<file name=\"b\"><action type=\"delete\"><location>%app%b</location></action>"
                 "</file><note/>" +
                 DownloadFile("c", "")),
        Manifest("<file name=\"n\" loaction=\"%app%n\"><action type=\"download\">"
                 "<location>http://h/n</location></action><action>"
                 "<location>http://h/n2</location></action></file>"),
        // The file's own checks, a failure part-way, a location bound.
        Manifest(DownloadFile("a", "hash=\"aa\" sha256=\"" + DIGEST_A + "\" size=\"5\"") +
                 "<file name=\"b\"><action type=\"copy\"><oldlocation/></action></file>"),
        Manifest(DownloadFile("m", "", hundredLocations)),
        Manifest(DownloadFile("m", "", hundredLocations + "<location>http://one/more</location>")),
    };
    // Six manifests, three places and two modes give 36 pairs of readings.
    for (const std::string& manifest : manifests)
        for (EPlace place : {PLACE_FIRST, PLACE_LAST, PLACE_AFTER_LOCATION})
            for (bool reinstall : {false, true})
            {
                SCOPED_TRACE(testing::Message()
                             << "place " << place << (reinstall ? " reinstall" : "") << "\n"
                             << manifest);
                // The plain text is read first; ReadAndDump clears the info before the second
                // reading.
                const Reading plain = ReadAndDump(manifest, reinstall);
                const std::string withAlternatives = WithAlternatives(manifest, place);
                // Fails when a manifest has no download action, where equal readings would prove
                // nothing.
                ASSERT_NE(withAlternatives, manifest);
                const Reading alternative = ReadAndDump(withAlternatives, reinstall);
                EXPECT_EQ(alternative.valid, plain.valid);
                EXPECT_EQ(alternative.model, plain.model);
                // Equal logs mean well-formed alternatives add no log lines of their own.
                EXPECT_EQ(alternative.log, plain.log);
                // ... and the only difference is the lists of alternatives.
                EXPECT_EQ(plain.alternatives, "");
                // An invalid reading is not required to keep any alternatives.
                if (alternative.valid && !reinstall)
                {
                    EXPECT_NE(alternative.alternatives, "");
                }
                // The alternatives were in the text here too, yet nothing of them shows.
                if (reinstall)
                {
                    EXPECT_EQ(alternative.alternatives, "") << "no download actions at all";
                }
            }
}

// File b writes its digests in upper case; the dump shows them in lower case, so the reader stores
// digests lowercased. Its size 0 is accepted, %pkg% becomes the constant's value, and file c adds
// no line.
TEST_F(DownloadAlternativesTest, AlternativesAreReadInOrderWithConstantsReplaced)
{
    const std::string manifest =
        "<?xml version=\"1.0\"?><update-info><constant><constant name=\"%pkg%\" "
        "value=\"https://cdn.example.com/2.1\"/></constant><general><version>2.1</version>"
        "</general><files>" +
        DownloadFile("a", "", Alternatives("a")) +
        DownloadFile("b", "",
                     "<patch base-sha256=\"" + wxString(DIGEST_B).Upper().ToStdString() +
                         "\" sha256=\"" + wxString(DIGEST_C).Upper().ToStdString() +
                         "\" size=\"0\">%pkg%/b.patch</patch>") +
        DownloadFile("c", "") + "</files></update-info>";
    const Reading reading = ReadAndDump(manifest, false);
    ASSERT_TRUE(reading.valid);
    // What %updatertemp% becomes, so the first address reads temp + "p/a.1.patch".
    const std::string temp = TempFolder();
    EXPECT_EQ(reading.alternatives,
              "0.0 patch " + temp + "p/a.1.patch from " + DIGEST_A + " " + DIGEST_B +
                  " 120\n0.0 patch http://h/a.2.patch from " + DIGEST_C + " " + DIGEST_A +
                  " 7\n0.0 compressed http://h/a.zst zstd " + DIGEST_C +
                  " 4096\n1.0 patch https://cdn.example.com/2.1/b.patch from " + DIGEST_B + " " +
                  DIGEST_C + " 0\n");

    // Lookups use file a's download, whose patches have bases DIGEST_A and DIGEST_C.
    const auto* download = ActionAs<CActionDownload>(m_info.GetFileData(0)->GetAction(0));
    ASSERT_NE(download, nullptr);
    struct Case
    {
        std::string base;
        std::vector<std::string> urls;
    };
    // An upper-case base still finds the DIGEST_C patch, so the lookup ignores case; DIGEST_B is
    // only a result digest in this action and finds nothing.
    const Case cases[] = {
        {DIGEST_A, {temp + "p/a.1.patch"}},
        {wxString(DIGEST_C).Upper().ToStdString(), {"http://h/a.2.patch"}},
        {DIGEST_B, {}},
        {"", {}},
    };
    for (const Case& c : cases)
    {
        std::vector<std::string> urls;
        // Addresses are collected in the order FindPatchesFrom returns them.
        for (const CDownloadPatch* patch : download->FindPatchesFrom(c.base))
            urls.push_back(patch->GetUrl().ToStdString());
        EXPECT_EQ(urls, c.urls) << c.base;
    }
}

// Each case puts one bad child into file x's download; the manifest must be refused with exactly
// three new log lines, the reason second and the summary third.
TEST_F(DownloadAlternativesTest, MalformedAlternativesRejectTheManifest)
{
    // A valid digest and size that cases reuse, so each case breaks just one thing.
    const std::string digests = "sha256=\"" + DIGEST_A + "\" size=\"10\"";
    const std::string base = "base-sha256=\"" + DIGEST_B + "\" ";
    const std::string patchOf = "a patch of file x";
    const std::string compressedOf = "a compressed file of file x";
    struct Case
    {
        const char* label;
        std::string children;
        std::string line;
    };
    // The 19-digit size is refused though it fits in a signed 64-bit integer. A unit suffix, a
    // negative sign, 63 digits and a trailing z are each refused too.
    const Case cases[] = {
        {"patch without base", "<patch " + digests + ">http://h/p</patch>",
         "base-sha256 of " + patchOf + " is not 64 hex digits"},
        {"patch base of 63 digits",
         "<patch base-sha256=\"" + DIGEST_B.substr(1) + "\" " + digests + ">http://h/p</patch>",
         "base-sha256 of " + patchOf + " is not 64 hex digits"},
        {"patch without sha256", "<patch " + base + "size=\"10\">http://h/p</patch>",
         "sha256 of " + patchOf + " is not 64 hex digits"},
        {"patch sha256 not hex",
         "<patch " + base + "sha256=\"" + DIGEST_A.substr(1) + "z\" size=\"1\">u</patch>",
         "sha256 of " + patchOf + " is not 64 hex digits"},
        {"patch without size", "<patch " + base + "sha256=\"" + DIGEST_A + "\">http://h/p</patch>",
         "size of " + patchOf + " is not a number of bytes"},
        {"patch size with unit",
         "<patch " + base + "sha256=\"" + DIGEST_A + "\" size=\"1k\">http://h/p</patch>",
         "size of " + patchOf + " is not a number of bytes"},
        {"patch size of 19 digits",
         "<patch " + base + "sha256=\"" + DIGEST_A +
             "\" size=\"1234567890123456789\">http://h/p</patch>",
         "size of " + patchOf + " is not a number of bytes"},
        {"patch without address", "<patch " + base + digests + "/>", patchOf + " has no address"},
        {"compressed without encoding", "<compressed " + digests + ">http://h/c</compressed>",
         compressedOf + " has no encoding"},
        {"compressed with empty encoding",
         "<compressed encoding=\"\" " + digests + ">http://h/c</compressed>",
         compressedOf + " has no encoding"},
        {"compressed without sha256",
         "<compressed encoding=\"zstd\" size=\"3\">http://h/c</compressed>",
         "sha256 of " + compressedOf + " is not 64 hex digits"},
        {"compressed negative size",
         "<compressed encoding=\"zstd\" sha256=\"" + DIGEST_A +
             "\" size=\"-3\">http://h/c</compressed>",
         "size of " + compressedOf + " is not a number of bytes"},
        {"compressed without address",
         "<compressed encoding=\"zstd\" " + digests + "></compressed>",
         compressedOf + " has no address"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.label);
        const Reading reading = ReadAndDump(Manifest(DownloadFile("x", "", c.children)), false);
        EXPECT_FALSE(reading.valid);
        // The two lines checked below are indexes 1 and 2 of these three.
        ASSERT_EQ(reading.log.size(), 3u);
        EXPECT_EQ(reading.log[1], "UPDATEFILE PARSE ERROR: " + c.line);
        EXPECT_EQ(reading.log[2], "updatefile.xml NOT succesfully parsed");
    }
}

// An unknown encoding is skipped with a log line, not refused, though that element lacks the
// sha256 and size a zstd one is refused without, and has an extra attribute.
TEST_F(DownloadAlternativesTest, AnEncodingOfALaterUpdaterIsSkipped)
{
    const Reading reading = ReadAndDump(
        Manifest(DownloadFile("x", "",
                              "<compressed encoding=\"brotli\" future=\"1\">http://h/x.br"
                              "</compressed><compressed encoding=\"zstd\" sha256=\"" +
                                  DIGEST_A + "\" size=\"9\">http://h/x.zst</compressed>")),
        false);
    EXPECT_TRUE(reading.valid);
    // Only the zstd file is kept, still as the first action of the first file.
    EXPECT_EQ(reading.alternatives, "0.0 compressed http://h/x.zst zstd " + DIGEST_A + " 9\n");
    EXPECT_NE(std::find(reading.log.begin(), reading.log.end(),
                        "Skipped a compressed file of file x in the unknown encoding brotli"),
              reading.log.end());
}

// The bounds are allowed exactly and one more refuses; the expected texts name 32 and 8, so they
// hold only while MAX_PATCHES and MAX_COMPRESSED have those values.
TEST_F(DownloadAlternativesTest, BoundsRejectTheManifestPastThem)
{
    // All patches share one base and one result and differ only in address, so the bound counts
    // entries, not distinct bases.
    auto patches = [](int count)
    {
        std::string children;
        for (int i = 0; i < count; ++i)
            children += "<patch base-sha256=\"" + DIGEST_A + "\" sha256=\"" + DIGEST_B +
                        "\" size=\"1\">http://h/" + std::to_string(i) + "</patch>";
        return children;
    };
    auto compressed = [](int count)
    {
        std::string children;
        for (int i = 0; i < count; ++i)
            children += "<compressed encoding=\"zstd\" sha256=\"" + DIGEST_B +
                        "\" size=\"1\">http://h/" + std::to_string(i) + "</compressed>";
        return children;
    };
    struct Case
    {
        const char* label;
        std::string children;
        std::string line; // empty: valid
    };
    const Case cases[] = {
        {"patches at the bound", patches(CActionDownload::MAX_PATCHES), ""},
        {"patches past the bound", patches(CActionDownload::MAX_PATCHES + 1),
         "UPDATEFILE PARSE ERROR: more than 32 patches in a download action of file x"},
        {"compressed files at the bound", compressed(CActionDownload::MAX_COMPRESSED), ""},
        {"compressed files past the bound", compressed(CActionDownload::MAX_COMPRESSED + 1),
         "UPDATEFILE PARSE ERROR: more than 8 compressed files in a download action of file x"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.label);
        const Reading reading = ReadAndDump(Manifest(DownloadFile("x", "", c.children)), false);
        // A case is valid exactly when it expects no error line.
        EXPECT_EQ(reading.valid, c.line.empty());
        if (!c.line.empty())
        {
            ASSERT_EQ(reading.log.size(), 3u);
            EXPECT_EQ(reading.log[1], c.line);
        }
    }
}

// Sources must list patches whose base is the installed file the download replaces, then
// compressed files, then locations in manifest order.
TEST_F(DownloadAlternativesTest, SourcesArePatchesOfTheReplacedFileThenCompressedThenLocations)
{
    const std::string installed = "the installed file, version 1";
    // The manifest writes this digest in upper case, so the match with the file's digest ignores
    // case.
    const std::string installedSha256 =
        CSha256::OfBytes(installed.data(), installed.size()).ToStdString();
    const std::string app = m_context.m_directory.GetAppDirectory().ToStdString();
    // The app folder must exist before a case writes the installed file.
    std::filesystem::create_directories(app);
    // fileChecks sets the file entry's own checks; copyTarget picks what the copy of the
    // downloaded file replaces: "x" replaces the installed file, "y" another one.
    auto manifest = [&](const std::string& fileChecks, const std::string& copyTarget)
    {
        return Manifest(
            "<file name=\"x\" loaction=\"%app%x\" hash=\"ABCDEF0123456789abcdef0123456789\" " +
            fileChecks +
            "><action type=\"download\"><location>http://h/x</location>"
            "<location>http://mirror/x</location><destination>%updatertemp%x</destination>"
            "<patch base-sha256=\"" +
            DIGEST_C + "\" sha256=\"" + DIGEST_B +
            "\" size=\"5\">http://h/x.other.patch</patch>"
            "<patch base-sha256=\"" +
            wxString(installedSha256).Upper().ToStdString() + "\" sha256=\"" + DIGEST_B +
            "\" size=\"6\">http://h/x.patch</patch><compressed encoding=\"zstd\" sha256=\"" +
            DIGEST_C +
            "\" size=\"7\">http://h/x.zst</compressed></action><action type=\"copy\">"
            "<oldlocation>%updatertemp%x</oldlocation><newlocation>%app%" +
            copyTarget + "</newlocation></action></file>");
    };
    const std::string checks = "sha256=\"" + DIGEST_A + "\" size=\"100\"";
    struct Case
    {
        const char* label;
        std::string manifest;
        std::string installedContent; // empty: no installed file
        std::string sources;
    };
    // A patch source carries the installed file as base and expects its input to have the patch's
    // size and digest; the patch based on DIGEST_C never appears, as the installed file's digest
    // differs from it.
    const std::string patchLine = "patch http://h/x.patch base " + app + "x in 6 " + DIGEST_B;
    // No base path, hence the two spaces; input size 7 with the compressed file's digest.
    const std::string compressedLine = "compressed http://h/x.zst base  in 7 " + DIGEST_C;
    // Locations expect size -1 and an empty digest, so nothing about their input is checked.
    const std::string locationLines =
        "location http://h/x base  in -1 \nlocation http://mirror/x base  in -1 \n";
    // Without a file sha256 only locations remain; a missing or edited installed file, or a copy
    // to y, drops just the patch.
    const Case cases[] = {
        {"the installed file is a patch's base", manifest(checks, "x"), installed,
         patchLine + "\n" + compressedLine + "\n" + locationLines},
        {"no installed file", manifest(checks, "x"), "", compressedLine + "\n" + locationLines},
        {"the installed file was changed", manifest(checks, "x"), installed + " edited",
         compressedLine + "\n" + locationLines},
        {"the download replaces another file", manifest(checks, "y"), installed,
         compressedLine + "\n" + locationLines},
        {"the file entry has no sha256", manifest("size=\"100\"", "x"), installed, locationLines},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.label);
        // Removes what the last case wrote; the result is ignored, so an absent file is fine.
        std::remove((app + "x").c_str());
        if (!c.installedContent.empty())
            tarnfold_test::WriteFile(app + "x", c.installedContent);
        ASSERT_TRUE(ReadAndDump(c.manifest, false).valid);
        const CFileData* file = m_info.GetFileData(0);
        const auto* download = ActionAs<CActionDownload>(file->GetAction(0));
        ASSERT_NE(download, nullptr);
        std::ostringstream listed;
        for (const CDownloadSource& source : CDownloadSources::List(*file, *download))
        {
            // Indexed by m_eKind; the expected lines show that 0 is patch, 1 compressed and 2
            // location.
            static const char* const kinds[] = {"patch", "compressed", "location"};
            listed << kinds[source.m_eKind] << " " << source.m_strUrl << " base "
                   << source.m_strBasePath << " in " << source.m_expected.m_nInputSize << " "
                   << source.m_expected.m_strInputSha256 << "\n";
            // Whatever the source, the result is the file entry's.
            EXPECT_EQ(source.m_expected.m_nOutputSize, 100);
            // The md5 keeps the mixed case written in the hash attribute.
            EXPECT_EQ(source.m_expected.m_strOutputSha256, file->GetSha256());
            EXPECT_EQ(source.m_expected.m_strOutputMd5, "ABCDEF0123456789abcdef0123456789");
        }
        EXPECT_EQ(listed.str(), c.sources);
    }
}

} // namespace tarnfold
