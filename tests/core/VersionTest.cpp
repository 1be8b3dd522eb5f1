#include "tarnfold/core/Version.h"

#include <gtest/gtest.h>

#include <string>

namespace tarnfold
{

TEST(Version, CompareVersions)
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
        EXPECT_EQ(CompareVersions(c.first, c.second), c.result) << c.first << " vs " << c.second;
}

// A component's number is the decimal digits it starts with, nothing else:
// no sign, exponent, hex, inf/nan, and no overflow however long it is.
TEST(Version, CompareVersionsReadsOnlyDecimalDigits)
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
        {"1. 7", "1.7", 0},    // white space first is skipped
        {"007", "7", 0},       // leading zeros
        {"1.010", "1.9", 1},   //
        {huge, huge, 0},       // far beyond every integer type
        {huge + "8", huge, 1}, // one digit longer
        {"2." + huge, "2." + huge.substr(1) + "8", 1},
        {"18446744073709551617", "18446744073709551616", 1}, // 2^64 + 1 vs 2^64
        {"4294967296", "4294967295", 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CompareVersions(wxString::FromUTF8(c.first.c_str()),
                                  wxString::FromUTF8(c.second.c_str())),
                  c.result)
            << c.first << " vs " << c.second;
}

TEST(Version, IsPlainVersion)
{
    for (const char* plain : {"2", "2.1.0.0", "0.9", "1_2_3", "1,5", "1|9", "1-2", "1 2",
                              "1.2.3.4.5.6.7.8.9.10", "007.123456789012345678901234567890"})
        EXPECT_TRUE(IsPlainVersion(plain)) << plain;
    for (const char* odd : {"", ".", "1.", ".1", "1..2", "v2.1", "2.1 beta", "2.1b", "1.2-3", "inf",
                            "1e5", "0x10", "+1", "-1", " 1", "1.2.3.4.5.6.7.8.9.10.11"})
        EXPECT_FALSE(IsPlainVersion(odd)) << "\"" << odd << "\"";
}

TEST(Version, FindVersionSeperator)
{
    struct
    {
        const char* version;
        const char* separator;
    } cases[] = {{"1-2.3", "."}, {"123", ""},    {"1,2_3", ","}, {"1_2|3", "_"},
                 {"1|2-3", "|"}, {"1-2 3", "-"}, {"1 2", " "}};
    for (const auto& c : cases)
        EXPECT_EQ(FindVersionSeperator(c.version), c.separator) << c.version;
}

} // namespace tarnfold
