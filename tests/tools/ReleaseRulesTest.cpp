// The publisher's forms of the release rules: times, rollout schedules,
// system requirements, architectures and channel names, and what they refuse.
#include "tarnfold/publish/ReleaseRules.h"

#include <gtest/gtest.h>

namespace tarnfold
{

namespace
{
TEST(ReleaseRulesTest, ReadsUtcTimesInThePublishersFormsAndWritesOneForm)
{
    struct Case
    {
        const char* text;
        long long seconds; // -1: refused
    };
    const Case cases[] = {
        {"1970-01-01", 0},
        {"2026-12-21", 1797811200},
        {"2026-12-20T10:00Z", 1797760800},
        {"2026-12-20T10:00", 1797760800},
        {"2026-12-20 10:00:30Z", 1797760830},
        {"2026-12-20T10:00:30Z", 1797760830},
        {"2028-02-29", 1835395200},
        {"2027-02-29", -1}, // not a leap year
        {"2026-13-01", -1},
        {"2026-12-32", -1},
        {"2026-12-20T24:00Z", -1},
        {"2026-12-20T10:60Z", -1},
        {"2026-12-20T10Z", -1},
        {"2026-12-20T10:00+01:00", -1}, // UTC only
        {"2026-12-20x", -1},
        {"26-12-20", -1},
        {"1969-12-31", -1},
        {"", -1},
        {"tomorrow", -1},
    };
    for (const Case& c : cases)
    {
        long long seconds = -1;
        const bool parsed = ParseUtcTime(c.text, seconds);
        EXPECT_EQ(parsed, c.seconds >= 0) << c.text;
        if (parsed && c.seconds >= 0)
        {
            EXPECT_EQ(seconds, c.seconds) << c.text;
            long long again = -1;
            EXPECT_TRUE(ParseUtcTime(FormatUtcTime(seconds), again)) << FormatUtcTime(seconds);
            EXPECT_EQ(again, seconds) << c.text;
        }
    }
    EXPECT_EQ(FormatUtcTime(1797760830), "2026-12-20T10:00:30Z");
}

TEST(ReleaseRulesTest, ReadsARolloutScheduleAndRefusesOneThatCannotBeMeant)
{
    CRolloutSchedule schedule;
    wxString error;
    ASSERT_TRUE(CRolloutSchedule::Parse("2026-12-20T10:00Z=1, 2026-12-21=10%,2026-12-27=100",
                                        schedule, error))
        << error;
    EXPECT_EQ(schedule.ToText(),
              "2026-12-20T10:00:00Z=1,2026-12-21T00:00:00Z=10,2026-12-27T00:00:00Z=100");

    struct Refused
    {
        const char* text;
        const char* reason;
    };
    const Refused refused[] = {
        {"", "TIME=PERCENT"},
        {"2026-12-20", "TIME=PERCENT"},
        {"2026-12-20=101", "0 to 100"},
        {"2026-12-20=-1", "0 to 100"},
        {"2026-12-20=1.5", "0 to 100"},
        {"2026-12-20=", "0 to 100"},
        {"2026-12-21=1,2026-12-20=10", "order of time"},
        {"2026-12-20=1,2026-12-20=10", "order of time"},
        {"2026-12-20=10,2026-12-21=5", "never falls"},
        {"2026-12-20=10,,2026-12-21=50", "TIME=PERCENT"},
        {"next week=10", "TIME=PERCENT"},
    };
    for (const Refused& r : refused)
    {
        error.clear();
        EXPECT_FALSE(CRolloutSchedule::Parse(r.text, schedule, error)) << r.text;
        EXPECT_TRUE(error.Contains(r.reason)) << r.text << ": " << error;
    }
}

TEST(ReleaseRulesTest, APauseKeepsTheShareReachedAndDropsTheStepsToCome)
{
    CRolloutSchedule schedule;
    wxString error;
    ASSERT_TRUE(CRolloutSchedule::Parse("2026-12-20T10:00Z=1,2026-12-21=10,2026-12-27=100",
                                        schedule, error));
    long long before = 0, between = 0, after = 0;
    ASSERT_TRUE(ParseUtcTime("2026-12-19", before));
    ASSERT_TRUE(ParseUtcTime("2026-12-22T08:00Z", between));
    ASSERT_TRUE(ParseUtcTime("2027-01-01", after));
    EXPECT_EQ(schedule.PausedAt(between).ToText(),
              "2026-12-20T10:00:00Z=1,2026-12-21T00:00:00Z=10");
    EXPECT_EQ(schedule.PausedAt(after).ToText(), schedule.ToText());
    // Paused before it began: nobody is offered it until it is resumed.
    EXPECT_EQ(schedule.PausedAt(before).ToText(), "2026-12-19T00:00:00Z=0");
}

TEST(ReleaseRulesTest, ReadsSystemRequirementsAndArchitectures)
{
    std::vector<CSystemRequirement> systems;
    wxString error;
    ASSERT_TRUE(ParseSystemRequirements("macos>=13.0", systems, error)) << error;
    ASSERT_TRUE(ParseSystemRequirements("windows>=10<=11, linux", systems, error)) << error;
    ASSERT_EQ(systems.size(), 3u);
    const std::vector<std::vector<wxString>> want = {
        {"macos", "13.0", ""}, {"windows", "10", "11"}, {"linux", "", ""}};
    for (size_t i = 0; i < want.size(); ++i)
        EXPECT_EQ(
            (std::vector<wxString>{systems[i].m_strOs, systems[i].m_strMin, systems[i].m_strMax}),
            want[i])
            << i;

    const char* refused[] = {"macOS>=13",     "mac>=13",
                             "macos>13",      "macos=13",
                             "macos>=",       "macos>=13 beta",
                             "macos>=13>=14", "macos>=14<=13",
                             "linux",         ""};
    for (const char* text : refused)
    {
        error.clear();
        EXPECT_FALSE(ParseSystemRequirements(text, systems, error)) << text; // linux: twice
        EXPECT_FALSE(error.empty()) << text;
    }

    std::vector<wxString> architectures;
    ASSERT_TRUE(ParseArchitectures("arm64, x86_64,arm64", architectures, error)) << error;
    EXPECT_EQ(architectures, (std::vector<wxString>{"arm64", "x86_64"}));
    for (const char* text : {"amd64", "ARM64", "arm64,", ""})
        EXPECT_FALSE(ParseArchitectures(text, architectures, error)) << text;
}

TEST(ReleaseRulesTest, AChannelNameIsShortLowerCaseAndPlain)
{
    for (const char* name : {"beta", "a", "nightly-2.x_1", "0123456789abcdefghijklmnopqrstuv"})
        EXPECT_TRUE(IsValidChannelName(name)) << name;
    for (const char* name : {"", "Beta", "be ta", "beta/1", "b\xC3\xA9ta",
                             "0123456789abcdefghijklmnopqrstuvw", "beta\n"})
        EXPECT_FALSE(IsValidChannelName(wxString::FromUTF8(name))) << name;
}
} // namespace

} // namespace tarnfold
