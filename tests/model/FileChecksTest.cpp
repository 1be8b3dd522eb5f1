// The optional "sha256" and "size" attributes of a manifest file: what the
// reader takes from them, what it refuses, that they never carry over, and
// that everything else it reads is the same with or without them.
#include "ManifestText.h"
#include "ModelTest.h"

#include "tarnfold/model/UpdateInfo.h"

#include <functional>
#include <sstream>

namespace tarnfold
{

namespace
{
using model_test::DIGEST_A;
using model_test::DIGEST_B;
using model_test::DownloadFile;
using model_test::Manifest;

// Adds the attributes to every file element of manifest.
std::string WithChecks(std::string manifest, const std::string& attributes)
{
    for (size_t at = manifest.find("<file "); at != std::string::npos;
         at = manifest.find("<file ", at + 1))
        manifest.insert(at + 6, attributes + " ");
    return manifest;
}
} // namespace

// The readers below share one CUpdateInfo, taken from the fixture's context, so each reading
// clears it first.
class FileChecksTest : public ModelTest
{
protected:
    // Reads manifest (in reinstall mode or not); the model described, the
    // log lines it added, and whether it was valid.
    struct Reading
    {
        bool valid;
        std::string model;
        std::vector<std::string> log;
    };
    // The log is counted before reading so that only the lines this reading adds are returned. The
    // model is described with file checks left out, so a manifest with the two attributes and one
    // without can compare equal.
    Reading ReadAndDescribe(const std::string& manifest, bool reinstall)
    {
        const size_t logged = LogLines().size();
        m_info.Clear();
        Reading reading;
        reading.valid = m_info.ReadFile(Write("updatefile.xml", manifest), reinstall);
        reading.model = model_test::DescribeModel(m_info, m_context.m_events,
                                                  model_test::EFileChecks::LEFT_OUT);
        const std::vector<std::string> lines = LogLines();
        // Skips the lines that earlier readings in the same test left in the log.
        reading.log.assign(lines.begin() + static_cast<long>(logged), lines.end());
        return reading;
    }
    // Returns only whether the manifest was valid, not in reinstall mode. The values are then read
    // from m_info.
    bool Read(const std::string& manifest)
    {
        m_info.Clear();
        return m_info.ReadFile(Write("updatefile.xml", manifest), false);
    }

    CUpdateInfo& m_info = m_context.m_info;
};

// Each manifest is read twice, bare and with the attributes added, and validity, described model
// and new log lines must agree.
TEST_F(FileChecksTest, EverythingElseReadsTheSameWithOrWithoutThem)
{
    const std::string complete = tarnfold_test::ReadFile(Fixture("manifest_complete.xml"));
    // Carry-over of the other attributes, a file list ended by a foreign
    // element, a failure part-way: each must come out as without the two.
    const std::string manifests[] = {
        complete,
        Manifest(DownloadFile("a", "version=\"1\" hash=\"aa\" check=\"hash\" section=\"s\"") +
                 "<file name=\"b\"><action type=\"delete\"><location>%app%b</location></action>"
                 "</file><note/>" +
                 DownloadFile("c", "")),
        Manifest(DownloadFile("a", "hash=\"aa\"") +
                 "<file name=\"b\"><action type=\"copy\"><oldlocation/></action></file>"),
    };
    // Both attributes together, a size of zero alone, and a second digest alone.
    const std::string attributes[] = {
        "sha256=\"" + DIGEST_A + "\" size=\"42\"",
        "size=\"0\"",
        "sha256=\"" + DIGEST_B + "\"",
    };
    // Three manifests by three attribute sets by two modes make 18 comparisons, each of two
    // readings.
    for (const std::string& manifest : manifests)
        for (const std::string& added : attributes)
            for (bool reinstall : {false, true})
            {
                SCOPED_TRACE(added + (reinstall ? " (reinstall)" : ""));
                const Reading plain = ReadAndDescribe(manifest, reinstall);
                // Only the second reading gets the attributes, through WithChecks.
                const Reading checked = ReadAndDescribe(WithChecks(manifest, added), reinstall);
                EXPECT_EQ(checked.valid, plain.valid);
                EXPECT_EQ(checked.model, plain.model);
                EXPECT_EQ(checked.log, plain.log);
            }
}

TEST_F(FileChecksTest, ValuesAreReadAndNeverCarryOver)
{
    // Asserted, so the per-file checks below never run on a manifest that failed to read.
    ASSERT_TRUE(Read(
        Manifest(DownloadFile("a", "sha256=\"" + DIGEST_A + "\" size=\"1048576\"") +
                 DownloadFile("b", "") + DownloadFile("c", "sha256=\"\" size=\"\"") +
                 DownloadFile("d", "sha256=\"" + wxString(DIGEST_B).Upper().ToStdString() + "\"") +
                 DownloadFile("e", "size=\"007\""))));
    ASSERT_EQ(m_info.GetFileCount(), 5);
    EXPECT_EQ(m_info.GetFileData(0)->GetSha256(), DIGEST_A);
    EXPECT_EQ(m_info.GetFileData(0)->GetSize(), 1048576);
    EXPECT_EQ(m_info.GetFileData(1)->GetSha256(), "") << "not carried over";
    EXPECT_EQ(m_info.GetFileData(1)->GetSize(), CFileData::NO_SIZE) << "not carried over";
    EXPECT_EQ(m_info.GetFileData(2)->GetSha256(), "") << "empty means absent";
    EXPECT_EQ(m_info.GetFileData(2)->GetSize(), -1) << "empty means absent";
    // The digest was written in upper case with wxString::Upper, yet it reads back equal to the
    // lower-case DIGEST_B.
    EXPECT_EQ(m_info.GetFileData(3)->GetSha256(), DIGEST_B) << "stored in lower case";
    // Leading zeros are accepted: "007" reads as 7.
    EXPECT_EQ(m_info.GetFileData(4)->GetSize(), 7);
}

TEST_F(FileChecksTest, MalformedValuesRejectTheManifest)
{
    struct Case
    {
        const char* label;
        std::string attribute;
        std::string line;
    };
    // The expected second of the three lines each refusal logs, for the file named x.
    const std::string sha256Line = "UPDATEFILE PARSE ERROR: sha256 of file x is not 64 hex digits";
    const std::string sizeLine = "UPDATEFILE PARSE ERROR: size of file x is not a number of bytes";
    // Each case breaks exactly one rule: a digest one digit short or long, a non-hex digit, a
    // leading blank, a 32-digit digest, or a size that is signed, has a unit or blank, or has 19
    // digits.
    const Case cases[] = {
        {"63 digits", "sha256=\"" + DIGEST_A.substr(1) + "\"", sha256Line},
        {"65 digits", "sha256=\"" + DIGEST_A + "0\"", sha256Line},
        {"not hex", "sha256=\"" + DIGEST_A.substr(1) + "g\"", sha256Line},
        {"blank around", "sha256=\" " + DIGEST_A + "\"", sha256Line},
        {"an MD5", "sha256=\"0123456789abcdef0123456789abcdef\"", sha256Line},
        {"negative size", "size=\"-1\"", sizeLine},
        {"signed size", "size=\"+5\"", sizeLine},
        {"size with unit", "size=\"12k\"", sizeLine},
        {"size with blank", "size=\" 5\"", sizeLine},
        {"19 digits", "size=\"1234567890123456789\"", sizeLine},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.label);
        const size_t logged = LogLines().size();
        EXPECT_FALSE(Read(Manifest(DownloadFile("x", c.attribute))));
        const std::vector<std::string> lines = LogLines();
        // Exactly three new lines. The first is not compared here; the second names the fault and
        // the third reports the failed parse.
        ASSERT_EQ(lines.size(), logged + 3);
        EXPECT_EQ(lines[logged + 1], c.line);
        EXPECT_EQ(lines[logged + 2], "updatefile.xml NOT succesfully parsed");
    }
    // Eighteen digits are still read, so the limit on size lies between this and the 19-digit case
    // refused above.
    EXPECT_TRUE(Read(Manifest(DownloadFile("x", "size=\"123456789012345678\""))));
    EXPECT_EQ(m_info.GetFileData(0)->GetSize(), 123456789012345678LL);
}

TEST_F(FileChecksTest, EveryDownloadCarriesSha256)
{
    const std::string deleteOnly =
        "<file name=\"gone\"><action type=\"delete\"><location>%app%gone</location></action>"
        "</file>";
    struct Case
    {
        const char* label;
        std::string files;
        bool covered;
        std::string firstWithout;
    };
    const std::string digest = "sha256=\"" + DIGEST_A + "\"";
    const Case cases[] = {
        {"all downloads carry it", DownloadFile("a", digest) + DownloadFile("b", digest), true, ""},
        {"a deletion needs none", DownloadFile("a", digest) + deleteOnly, true, ""},
        {"no file at all", "", true, ""},
        {"the second lacks it", DownloadFile("a", digest) + DownloadFile("b", "size=\"5\""), false,
         "b"},
        {"an empty one", DownloadFile("a", "sha256=\"\""), false, "a"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.label);
        ASSERT_TRUE(Read(Manifest(c.files)));
        // The sentinel shows whether the call writes its out-parameter: a covered list must leave
        // it as "unchanged", and an uncovered one must set it to the first download lacking a
        // digest.
        wxString without = "unchanged";
        EXPECT_EQ(m_info.HasSha256ForEveryDownload(&without), c.covered);
        EXPECT_EQ(without, c.covered ? "unchanged" : c.firstWithout);
    }
}

} // namespace tarnfold
