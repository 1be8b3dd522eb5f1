// The publisher's forms of a release's terms: rollout schedules, system
// requirements and architectures, pausing a schedule, and what they refuse.
#include "tarnfold/publish/ReleaseRules.h"

#include <gtest/gtest.h>

namespace tarnfold
{

namespace
{
// Parses a UTC time into seconds since the epoch, starting from -1. A failed parse is recorded as
// a non-fatal failure that names the text, and the test goes on with whatever value is left.
long long Time(const char* text)
{
    long long seconds = -1;
    EXPECT_TRUE(ParseUtcTime(text, seconds)) << text;
    return seconds;
}

TEST(ReleaseRulesTest, ReadsARolloutScheduleAndRefusesOneThatCannotBeMeant)
{
    std::vector<CRolloutStep> steps;
    wxString error;
    // One input mixes a time with minutes and a Z suffix, bare dates, a percent sign and spaces
    // after commas, so the accepted format must cover all of them.
    ASSERT_TRUE(
        ParsePublisherRollout("2026-12-20T10:00Z=1, 2026-12-21=10%,2026-12-27=100", steps, error))
        << error;
    ASSERT_EQ(steps.size(), 3u);
    EXPECT_EQ(steps[0].m_nTime, Time("2026-12-20T10:00Z"));
    // Shares are kept per ten thousand, so "=1" (1 %) becomes 100.
    EXPECT_EQ(steps[0].m_nPermyriad, 100);
    // The 100 % step maps to ROLLOUT_ALL rather than to a plain number.
    EXPECT_EQ(steps[2].m_nPermyriad, ROLLOUT_ALL);
    // The text the rollout command prints reads back as the same schedule.
    std::vector<CRolloutStep> again;
    ASSERT_TRUE(ParseRolloutSchedule(RolloutScheduleText(steps), again))
        << RolloutScheduleText(steps);
    ASSERT_EQ(again.size(), steps.size());
    for (size_t i = 0; i < steps.size(); ++i)
        EXPECT_EQ((std::pair(again[i].m_nTime, again[i].m_nPermyriad)),
                  (std::pair(steps[i].m_nTime, steps[i].m_nPermyriad)));

    struct Refused
    {
        const char* text;
        const char* reason;
    };
    // Each refused text is paired with a fragment that its error must contain. Equal times fail
    // with "order of time", so times must strictly increase. Shares must stay within 0..100 and be
    // whole numbers, and no entry may be empty, including one after a trailing comma.
    const Refused refused[] = {
        {"", "TIME=PERCENT"},
        {"2026-12-20", "TIME=PERCENT"},
        {"2026-12-20=101", "TIME=PERCENT"},
        {"2026-12-20=-1", "TIME=PERCENT"},
        {"2026-12-20=0.125", "TIME=PERCENT"},
        {"2026-12-20=", "TIME=PERCENT"},
        {"2026-13-20=1", "TIME=PERCENT"},
        {"2026-12-21=1,2026-12-20=10", "order of time"},
        {"2026-12-20=1,2026-12-20=10", "order of time"},
        {"2026-12-20=10,2026-12-21=5", "never falls"},
        {"2026-12-20=10,,2026-12-21=50", "TIME=PERCENT"},
        {"2026-12-20=10,", "TIME=PERCENT"},
        {"next week=10", "TIME=PERCENT"},
    };
    for (const Refused& r : refused)
    {
        // Clearing the error first means Contains only sees the message from this call.
        error.clear();
        EXPECT_FALSE(ParsePublisherRollout(r.text, steps, error)) << r.text;
        EXPECT_TRUE(error.Contains(r.reason)) << r.text << ": " << error;
    }
}

TEST(ReleaseRulesTest, APauseKeepsTheShareReachedAndDropsTheStepsToCome)
{
    std::vector<CRolloutStep> steps;
    wxString error;
    ASSERT_TRUE(
        ParsePublisherRollout("2026-12-20T10:00Z=1,2026-12-21=10,2026-12-27=100", steps, error));
    struct Case
    {
        const char* now;
        const char* paused;
    };
    // Dates print back as T00:00Z. At 2026-12-22T08:00Z the 10 % step has been reached and the 100
    // % step is dropped. A pause exactly at 2026-12-21 counts that step as reached. After the last
    // step, every step is kept. Before the first step, the schedule becomes a single 0 % step at
    // the pause time.
    const Case cases[] = {
        {"2026-12-22T08:00Z", "2026-12-20T10:00Z=1,2026-12-21T00:00Z=10"},
        {"2026-12-21", "2026-12-20T10:00Z=1,2026-12-21T00:00Z=10"},
        {"2027-01-01", "2026-12-20T10:00Z=1,2026-12-21T00:00Z=10,2026-12-27T00:00Z=100"},
        // Paused before it began: nobody is offered it until it is resumed.
        {"2026-12-19", "2026-12-19T00:00Z=0"},
    };
    for (const Case& c : cases)
    {
        const std::vector<CRolloutStep> paused = PauseRollout(steps, Time(c.now));
        EXPECT_EQ(RolloutScheduleText(paused), c.paused) << c.now;
        // The share stays where it was, now and for ever after.
        EXPECT_EQ(RolloutShareAt(paused, Time(c.now)), RolloutShareAt(steps, Time(c.now)));
        EXPECT_EQ(RolloutShareAt(paused, Time("2030-01-01")), RolloutShareAt(steps, Time(c.now)));
    }
}

TEST(ReleaseRulesTest, ReadsSystemRequirementsAndArchitectures)
{
    std::vector<CSystemRequirement> systems;
    wxString error;
    ASSERT_TRUE(ParseSystemRequirements("macos>=13.0", systems, error)) << error;
    ASSERT_TRUE(ParseSystemRequirements("windows>=10<=11, linux", systems, error)) << error;
    // Three entries after two calls (1 + 2) shows that a successful parse appends to the vector
    // instead of replacing it. The want list uses empty strings for a bound that is not given.
    ASSERT_EQ(systems.size(), 3u);
    const std::vector<std::vector<std::string>> want = {
        {"macos", "13.0", ""}, {"windows", "10", "11"}, {"linux", "", ""}};
    for (size_t i = 0; i < want.size(); ++i)
        EXPECT_EQ((std::vector<std::string>{systems[i].m_strOs, systems[i].m_strMinVersion,
                                            systems[i].m_strMaxVersion}),
                  want[i])
            << i;

    // "linux": named twice.
    const char* refused[] = {
        "macOS>=13",     "mac>=13",       "macos>13",     "macos=13", "macos>=", "macos>=13 beta",
        "macos>=13>=14", "macos>=14<=13", "macos>=13.0,", "linux",    ""};
    for (const char* text : refused)
    {
        error.clear();
        // Each text is parsed into a copy that already holds linux. That copy is why "linux" alone
        // fails as a repeat, and it leaves systems untouched.
        std::vector<CSystemRequirement> before = systems;
        EXPECT_FALSE(ParseSystemRequirements(text, before, error)) << text;
        EXPECT_FALSE(error.empty()) << text;
    }

    std::vector<std::string> architectures;
    // A repeated architecture is kept once, in its first position, and spaces after commas are
    // allowed.
    ASSERT_TRUE(ParseArchitectures("arm64, x86_64,arm64", architectures, error)) << error;
    EXPECT_EQ(architectures, (std::vector<std::string>{"arm64", "x86_64"}));
    // Only the exact lowercase names are accepted: "amd64", "ARM64", a trailing comma and an empty
    // list all fail.
    for (const char* text : {"amd64", "ARM64", "arm64,", ""})
        EXPECT_FALSE(ParseArchitectures(text, architectures, error)) << text;
}
} // namespace

} // namespace tarnfold
