// The kit's reading of every text of the link, those added for releases
// with channels, criticality, recalls, information and requirements, and
// the health check, and the texts of its answers.
#include "tarnfold/kit/KitTexts.h"
#include "tarnfold/kit/kit.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnfold
{
namespace
{

// One text together with its expected reading. The fields default to empty or false, so a case
// lists only the fields up to the last one it sets.
struct TextCase
{
    TextCase(std::string text_, EKitText eKind_, std::string version_ = "",
             std::string description_ = "", std::string channel_ = "", std::string link_ = "",
             std::string reason_ = "", bool bCritical_ = false, bool bMajor_ = false,
             bool bRecall_ = false)
        : text(text_), eKind(eKind_), version(version_), description(description_),
          channel(channel_), link(link_), reason(reason_), bCritical(bCritical_), bMajor(bMajor_),
          bRecall(bRecall_)
    {
    }
    std::string text;
    EKitText eKind;
    std::string version, description, channel, link, reason;
    bool bCritical, bMajor, bRecall;
};

TEST(KitTexts, EveryTextIsReadWithItsFields)
{
    // Paired cases mark the edges. "###NewVersion2.1###Description###" is an update request with
    // an empty description, while "###NewVersion2.1###" with no Description field at all reads as
    // KIT_TEXT_OTHER.
    const std::vector<TextCase> cases = {
        {"Action: CheckVersion ###", KIT_TEXT_CHECKING},
        {"CheckUpdate: no ###", KIT_TEXT_NO_UPDATE},
        {"Action: Download ###", KIT_TEXT_DOWNLOAD},
        {"Request: Install ###", KIT_TEXT_INSTALL_REQUEST},
        {"Request: Update ###NewVersion2.1###DescriptionFaster.###", KIT_TEXT_UPDATE_REQUEST, "2.1",
         "Faster."},
        {"Request: Update ###NewVersion2.1###Description###", KIT_TEXT_UPDATE_REQUEST, "2.1", ""},
        // The fields of a release, in any order after the description.
        {"Request: Update ###NewVersion3.0###DescriptionNew.###Critical1###MajorUpgrade1###"
         "Channelbeta###",
         KIT_TEXT_UPDATE_REQUEST, "3.0", "New.", "beta", "", "", true, true},
        {"Request: Update ###NewVersion1.9###DescriptionBack.###Recall1###Critical1###",
         KIT_TEXT_UPDATE_REQUEST, "1.9", "Back.", "", "", "", true, false, true},
        // A description holding the marker stays whole; only known fields
        // at its end are taken off.
        {"Request: Update ###NewVersion2.1###DescriptionA ### B###Critical0###",
         KIT_TEXT_UPDATE_REQUEST, "2.1", "A ### B###Critical0"},
        {"Request: Update ###NewVersion2.1###Descriptionends in ###Critical1###",
         KIT_TEXT_UPDATE_REQUEST, "2.1", "ends in ", "", "", "", true},
        {"Info: Update ###NewVersion2.2###DescriptionRead this.###Linkhttps://x.example/n###",
         KIT_TEXT_INFO_UPDATE, "2.2", "Read this.", "", "https://x.example/n"},
        {"Info: NotSupported ###NewVersion4.0###Reasonthis release needs macOS 13 or later###",
         KIT_TEXT_NOT_SUPPORTED, "4.0", "", "", "", "this release needs macOS 13 or later"},
        {"Request: Health ###NewVersion2.1###", KIT_TEXT_HEALTH_REQUEST, "2.1"},
        {"Error: Reverted ###NewVersion2.1###Reasonthe new version did not start###",
         KIT_TEXT_REVERTED, "2.1", "", "", "", "the new version did not start"},
        // Broken forms are no request: nothing to answer.
        {"Request: Update ###", KIT_TEXT_OTHER},
        {"Request: Update ###Version2.1###Description###", KIT_TEXT_OTHER},
        {"Request: Update ###NewVersion2.1###", KIT_TEXT_OTHER},
        {"Progress: 1-x ###", KIT_TEXT_OTHER},
        {"Progress: 5-10 ###tail", KIT_TEXT_OTHER},
        {"Something: new ###", KIT_TEXT_OTHER},
        {"", KIT_TEXT_OTHER},
    };
    // Each case runs under its own trace, so a failure names the text that was read.
    for (const TextCase& c : cases)
    {
        SCOPED_TRACE(c.text);
        const SKitText read = ReadKitText(c.text);
        EXPECT_EQ(read.eKind, c.eKind);
        // Fields are compared only when the kind matches and is not KIT_TEXT_OTHER. A wrong kind
        // is already reported, and a broken form carries no fields to check.
        if (read.eKind != c.eKind || c.eKind == KIT_TEXT_OTHER)
            continue;
        EXPECT_EQ(read.strVersion, c.version);
        EXPECT_EQ(read.strDescription, c.description);
        EXPECT_EQ(read.strChannel, c.channel);
        EXPECT_EQ(read.strLink, c.link);
        EXPECT_EQ(read.strReason, c.reason);
        EXPECT_EQ(read.bCritical, c.bCritical);
        EXPECT_EQ(read.bMajorUpgrade, c.bMajor);
        EXPECT_EQ(read.bRecall, c.bRecall);
    }
}

TEST(KitTexts, ProgressAndErrorsCarryTheirNumbers)
{
    // Done and total come from the two numbers around the dash, here half of 1048576.
    const SKitText progress = ReadKitText("Progress: 524288-1048576 ###");
    EXPECT_EQ(progress.eKind, KIT_TEXT_PROGRESS);
    EXPECT_EQ(progress.nDone, 524288);
    EXPECT_EQ(progress.nTotal, 1048576);

    // "Progress: 5-10 ###tail" above reads as other, so trailing text after the last marker spoils
    // a form; error words, by contrast, map to codes.
    const std::vector<std::pair<std::string, int>> errors = {
        {"Error: Unknown ###", TARNFOLD_KIT_ERROR_UNKNOWN},
        {"Error: NoConnection ###", TARNFOLD_KIT_ERROR_NO_CONNECTION},
        {"Error: ServerError ###", TARNFOLD_KIT_ERROR_SERVER},
        {"Error: NoDiskSpace ###", TARNFOLD_KIT_ERROR_NO_DISK_SPACE},
        {"Error: FileNotFound ###", TARNFOLD_KIT_ERROR_FILE_NOT_FOUND},
        {"Error: CopyFile ###", TARNFOLD_KIT_ERROR_COPY_FILE},
        {"Error: DownloadFile ###", TARNFOLD_KIT_ERROR_DOWNLOAD_FILE},
        {"Error: DeleteFile ###", TARNFOLD_KIT_ERROR_DELETE_FILE},
        {"Error: RunFile ###", TARNFOLD_KIT_ERROR_RUN_FILE},
        {"Error: CloseApp ###", TARNFOLD_KIT_ERROR_CLOSE_APP},
        {"Error: FileCorrupt ###", TARNFOLD_KIT_ERROR_FILE_CORRUPT},
        {"Error: WriteFile ###", TARNFOLD_KIT_ERROR_WRITE_FILE},
        {"Error: UnzipFile ###", TARNFOLD_KIT_ERROR_UNZIP_FILE},
        {"Error: Downloading ###", TARNFOLD_KIT_ERROR_DOWNLOADING},
        // An error of a later updater: still an error, of no known kind.
        {"Error: SomethingNew ###", TARNFOLD_KIT_ERROR_UNKNOWN},
    };
    // Every one of these texts must read as KIT_TEXT_ERROR, and the unrecognised word falls back
    // to the unknown code rather than to another kind.
    for (const auto& [text, code] : errors)
    {
        SCOPED_TRACE(text);
        const SKitText read = ReadKitText(text);
        EXPECT_EQ(read.eKind, KIT_TEXT_ERROR);
        EXPECT_EQ(read.nError, code);
    }
}

TEST(KitTexts, AnswersAreTheUpdatersWords)
{
    // These are the exact texts sent back for each answer constant.
    EXPECT_STREQ(KitAnswerText(TARNFOLD_KIT_ANSWER_YES), "Update: Yes");
    EXPECT_STREQ(KitAnswerText(TARNFOLD_KIT_ANSWER_NO), "Update: No");
    EXPECT_STREQ(KitAnswerText(TARNFOLD_KIT_ANSWER_NOW), "Update: Now");
    EXPECT_STREQ(KitAnswerText(TARNFOLD_KIT_ANSWER_LATER), "Update: Dealy");
    EXPECT_STREQ(KitAnswerText(TARNFOLD_KIT_ANSWER_SKIP), "Update: Skip");
    // An answer value with no text yields nullptr rather than a string.
    EXPECT_EQ(KitAnswerText(99), nullptr);
}

} // namespace
} // namespace tarnfold
