#include "TestSupport.h"

#include "tarnfold/core/Log.h"
#include "tarnfold/core/Utility.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <csignal>

using namespace tarnfold_test;

TEST(Utility, CompareVersions)
{
    struct
    {
        const char* first;
        const char* second;
        int result;
    } cases[] = {
        {"2.0.1.5", "2.0.1.4", 1},
        {"2.0.1.4", "2.0.1.5", 2},
        {"1.2", "1.2.0", 0},
        {"1.2", "1.2.0.0", 0},
        {"1.10", "1.9", 1},    // numeric, not text
        {"1_2_3", "1.2.4", 2}, // each split at its own separator
        {"", "0", 0},
        {"", "0.1", 2},
        {"2b", "2", 0},       // text after the number is ignored
        {"1..2", "1.0.2", 0}, // empty components keep their place
        {"1.2-3", "1.2", 0},  // split at "." only: "2-3" reads as 2
        {"abc", "def", 0},
        {"1,5", "1,4", 1},
        {"1 2", "1 3", 2},
        {"1|9", "1|10", 2},
        // Only ten components count; the eleventh is never looked at.
        {"1.1.1.1.1.1.1.1.1.1.9", "1.1.1.1.1.1.1.1.1.1.2", 0},
        {"1.1.1.1.1.1.1.1.1.10.1", "1.1.1.1.1.1.1.1.1.9.9", 1},
        {"1.1.1.1.1.1.1.1.1.2.5", "1.1.1.1.1.1.1.1.1.2", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CUtility::CompareVersions(c.first, c.second), c.result)
            << c.first << " vs " << c.second;
}

// A component's number is the decimal digits it starts with, nothing else:
// no sign, exponent, hex, inf/nan, and no overflow however long it is.
TEST(Utility, CompareVersionsReadsOnlyDecimalDigits)
{
    const std::string huge(400, '9');
    struct
    {
        std::string first;
        std::string second;
        int result;
    } cases[] = {
        {"inf", "1", 2},       // a word is unreadable: 0
        {"1.inf", "1.0", 0},   // "inf" never blocks a later update
        {"INFINITY", "0", 0},  //
        {"nan", "0", 0},       //
        {"1e999", "2", 2},     // no exponent: 1
        {"1e999", "1", 0},     //
        {"0x10", "1", 2},      // no hex: 0 and the rest ignored
        {"+5", "1", 2},        // no sign: 0
        {"1.-5", "1.0", 0},    //
        {"1. 7", "1.7", 0},    // white space first is skipped, as before
        {"007", "7", 0},       // leading zeros
        {"1.010", "1.9", 1},   //
        {huge, huge, 0},       // far beyond every integer type
        {huge + "8", huge, 1}, // one digit longer
        {"2." + huge, "2." + huge.substr(1) + "8", 1},
        {"18446744073709551617", "18446744073709551616", 1}, // 2^64 + 1 vs 2^64
        {"4294967296", "4294967295", 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CUtility::CompareVersions(wxString::FromUTF8(c.first.c_str()),
                                            wxString::FromUTF8(c.second.c_str())),
                  c.result)
            << c.first << " vs " << c.second;
}

TEST(Utility, IsPlainVersion)
{
    for (const char* plain : {"2", "2.1.0.0", "0.9", "1_2_3", "1,5", "1|9", "1-2", "1 2",
                              "1.2.3.4.5.6.7.8.9.10", "007.123456789012345678901234567890"})
        EXPECT_TRUE(CUtility::IsPlainVersion(plain)) << plain;
    for (const char* odd : {"", ".", "1.", ".1", "1..2", "v2.1", "2.1 beta", "2.1b", "1.2-3", "inf",
                            "1e5", "0x10", "+1", "-1", " 1", "1.2.3.4.5.6.7.8.9.10.11"})
        EXPECT_FALSE(CUtility::IsPlainVersion(odd)) << "\"" << odd << "\"";
}

TEST(Utility, FindVersionSeperator)
{
    struct
    {
        const char* version;
        const char* separator;
    } cases[] = {{"1-2.3", "."}, {"123", ""},    {"1,2_3", ","}, {"1_2|3", "_"},
                 {"1|2-3", "|"}, {"1-2 3", "-"}, {"1 2", " "}};
    for (const auto& c : cases)
        EXPECT_EQ(CUtility::FindVersionSeperator(c.version), c.separator) << c.version;
}

TEST(Utility, ExtractFilePath)
{
    EXPECT_EQ(CUtility::ExtractFilePath("/a/b/c.txt", "/"), "/a/b");
    EXPECT_EQ(CUtility::ExtractFilePath("c.txt", "/"), "c.txt");
    EXPECT_EQ(CUtility::ExtractFilePath("/c.txt", "/"), "");
    EXPECT_EQ(CUtility::ExtractFilePath("a\\b/c", "\\/"),
              "a"); // first character of the separator only
}

TEST(Utility, FileSizeAndDigest)
{
    TempDir dir;
    WriteFile(dir / "empty", "");
    WriteFile(dir / "abc", "abc");
    CUtility* utility = CUtility::Get();
    EXPECT_EQ(utility->GetFileSize(dir / "missing"), CUtility::NO_FILE_SIZE);
    EXPECT_EQ(utility->GetFileSize(dir / "empty"), 0);
    EXPECT_EQ(utility->GetFileSize(dir / "abc"), 3);
    EXPECT_EQ(utility->GetFileSize(dir.path()), CUtility::NO_FILE_SIZE); // a folder is no file

    EXPECT_EQ(utility->GetFileMD5Hash(dir / "empty"), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(utility->GetFileMD5Hash(dir / "abc"), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(utility->GetFileMD5Hash(dir / "missing"), "");
}

TEST(Utility, FileOfFourGibibytesMeasuresRight)
{
    TempDir dir;
    ASSERT_EQ(Shell("truncate -s 4294967297 '" + dir / "big" + "'"), 0);
    EXPECT_EQ(CUtility::Get()->GetFileSize(dir / "big"), 4294967297LL);
}

// The client application can be neither detected nor closed on this
// platform: the hooks leave a running application alone and only log.
TEST(Utility, ApplicationHooksLeaveARunningApplicationAlone)
{
    using namespace std::chrono_literals;
    TempDir dir;
    const std::string app = dir / "Tarnfold";
    ASSERT_EQ(Shell("cp /bin/sleep '" + app + "'"), 0);
    ChildProcess running({app, "60"});
    const std::string exe = "/proc/" + std::to_string(running.pid()) + "/exe";
    ASSERT_TRUE(WaitUntil(
        [&]
        {
            char target[4096] = {};
            return readlink(exe.c_str(), target, sizeof target - 1) > 0 && app == target;
        },
        10s))
        << "the application never ran";

    CLog::Get()->CreateLog(dir / "update.txt");
    CUtility* utility = CUtility::Get();
    EXPECT_FALSE(utility->IsApplicationRunning(app));
    EXPECT_TRUE(utility->CloseApplication("Tarnfold", app));
    CLog::Get()->CloseLog();
    EXPECT_EQ(ReadFile(dir / "update.txt"), "\r\nclose application (" + app + ")");

    // Ended by a signal no hook would send: any signal sent by the hooks
    // would have ended it first and shows in its status instead.
    running.Kill(SIGUSR2);
    EXPECT_EQ(running.Wait(10s), -SIGUSR2) << "the hooks signalled the application";
}
