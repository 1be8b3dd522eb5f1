// Release management: the selection of the release an install is offered
// (tables of channels, rollout, critical, informational, requirements,
// major upgrades and skips), the texts it reads (times, percentages,
// schedules, channel names and addresses), the manifest's release terms
// and the per-user choices in the settings file.
#include "ModelTest.h"

#include "tarnfold/core/Version.h"
#include "tarnfold/model/ReleaseSelection.h"
#include "tarnfold/model/Settings.h"
#include "tarnfold/model/UpdateInfo.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnfold
{

namespace
{
// On text ParseUtcTime refuses, this records a test failure and returns 0, so a mistyped time
// fails the test instead of silently moving a row to the epoch.
long long Utc(const std::string& text)
{
    long long seconds = 0;
    EXPECT_TRUE(ParseUtcTime(text, seconds)) << text;
    return seconds;
}

// An identifier whose rollout place for version is below (inside) or at
// least (outside) the given permyriad.
std::string IdWithPlace(const std::string& version, bool below, int permyriad)
{
    // Tries install-0, install-1 and so on until one falls on the wanted side; with an even
    // spread, below with 100 needs about a hundred tries. The loop has no bound, so it ends only
    // if such an identifier exists.
    for (int n = 0;; ++n)
    {
        const std::string id = "install-" + std::to_string(n);
        if ((RolloutPlace(id, version) < permyriad) == below)
            return id;
    }
}

// The fetched channel and the channel the terms declare are set alike, as a consistent manifest
// would give them. betaAtDefault below is built to make the two differ.
CReleaseCandidate Release(const std::string& version, const std::string& channel = "")
{
    CReleaseCandidate candidate;
    candidate.m_strFetchedChannel = channel;
    candidate.m_strVersion = version;
    candidate.m_terms.m_strChannel = channel;
    return candidate;
}

// The system facts of an arm64 Mac at the given OS version.
CSystemFacts Mac(const std::string& version)
{
    return CSystemFacts{"macos", version, "arm64"};
}
} // namespace

TEST(VersionOrderTest, CompareVersionsAnswersOneTwoOrZero)
{
    // The selection depends on this mapping: 1 first newer, 2 second newer.
    EXPECT_EQ(CompareVersions("2.0", "1.9"), 1);
    EXPECT_EQ(CompareVersions("1.9", "2.0"), 2);
    EXPECT_EQ(CompareVersions("1.2", "1.2.0.0"), 0);
}

TEST(ReleaseTextsTest, TimesPercentsSchedulesAndChannelNames)
{
    EXPECT_EQ(Utc("1970-01-01"), 0);
    // The Z and the seconds are optional; adding the seconds field of 30 yields exactly 30 more.
    EXPECT_EQ(Utc("2026-12-20T10:00Z"), 1797760800);
    EXPECT_EQ(Utc("2026-12-20T10:00:30"), 1797760830);
    EXPECT_EQ(FormatUtcTime(1797760800), "2026-12-20T10:00Z");
    EXPECT_EQ(FormatUtcTime(Utc("2028-02-29T23:59:59Z")), "2028-02-29T23:59:59Z");
    long long ignored = 0;
    // Refused are an empty text, a month that does not exist, a leap day in a non-leap year, hour
    // 24, a space instead of T, an hour without minutes, a time before the epoch, text after Z and
    // a two-digit year.
    for (const char* bad : {"", "2026-13-01", "2027-02-29", "2026-12-20T24:00", "2026-12-20 10:00",
                            "2026-12-20T10", "1969-12-31", "2026-12-20Zx", "26-12-20"})
        EXPECT_FALSE(ParseUtcTime(bad, ignored)) << bad;

    // Percentages become permyriads, hundredths of a percent: "12.25" gives 1225 and "100" gives
    // 10000. More than two decimals, a sign, a trailing dot, a percent sign and anything above 100
    // are refused.
    struct
    {
        const char* text;
        bool ok;
        int permyriad;
    } percents[] = {{"0", true, 0},        {"1", true, 100},     {"0.5", true, 50},
                    {"12.25", true, 1225}, {"100", true, 10000}, {"100.01", false, 0},
                    {"1.234", false, 0},   {"-1", false, 0},     {"", false, 0},
                    {"1.", false, 0},      {"5%", false, 0}};
    for (const auto& c : percents)
    {
        int permyriad = -1;
        EXPECT_EQ(ParsePercent(c.text, permyriad), c.ok) << c.text;
        if (c.ok)
        {
            EXPECT_EQ(permyriad, c.permyriad) << c.text;
            // Formatting gives back the exact text, so 100 formats as "1" and 50 as "0.5", with no
            // padding zeros.
            EXPECT_EQ(FormatPercent(permyriad), c.text);
        }
    }

    std::vector<CRolloutStep> steps;
    // Steps are time=percent pairs split at commas, with spaces around them allowed; a date alone
    // stands for its midnight.
    ASSERT_TRUE(ParseRolloutSchedule("2026-12-20T10:00Z=1, 2026-12-21=10,2026-12-27=100", steps));
    ASSERT_EQ(steps.size(), 3u);
    EXPECT_EQ(steps[1].m_nTime, Utc("2026-12-21"));
    EXPECT_EQ(steps[2].m_nPermyriad, ROLLOUT_ALL);
    // Refused are times going back, two steps at the same time, a step without a percent, a
    // percent that is not a number and an empty text.
    for (const char* bad : {"2026-12-21=10,2026-12-20=50", "2026-12-21=10,2026-12-21=50",
                            "2026-12-21", "2026-12-21=x", ""})
        EXPECT_FALSE(ParseRolloutSchedule(bad, steps)) << bad;
    // No schedule means the whole share, ROLLOUT_ALL.
    EXPECT_EQ(RolloutShareAt({}, 0), ROLLOUT_ALL);
    const std::vector<CRolloutStep> schedule = {{100, 100}, {200, 1000}};
    // Before the first step nothing is out. Each step's share holds until the next step's time, so
    // 199 still gives 100 and 200 gives 1000.
    EXPECT_EQ(RolloutShareAt(schedule, 99), 0);
    EXPECT_EQ(RolloutShareAt(schedule, 100), 100);
    EXPECT_EQ(RolloutShareAt(schedule, 199), 100);
    EXPECT_EQ(RolloutShareAt(schedule, 200), 1000);

    // Names take lowercase letters, digits, '.', '_' and '-', from 1 to 32 characters; the
    // 33-character name and the non-ASCII one are refused.
    for (const char* good : {"beta", "a", "1.x_y-z", "abcdefghijklmnopqrstuvwxyz012345"})
        EXPECT_TRUE(IsValidChannelName(good)) << good;
    for (const char* bad : {"", "Beta", "be ta", "beta/", "../x",
                            "abcdefghijklmnopqrstuvwxyz0123456", "b\xc3\xa9ta", "beta,x"})
        EXPECT_FALSE(IsValidChannelName(bad)) << bad;
    std::vector<std::string> names = {"kept"};
    // One invalid name refuses the whole list, and names keeps what it held before.
    EXPECT_FALSE(ParseChannelList("beta,Nightly", names));
    EXPECT_EQ(names, std::vector<std::string>{"kept"});
    // Spaces are trimmed, empty entries dropped and a repeated name kept once, in first-seen
    // order.
    ASSERT_TRUE(ParseChannelList(" beta, nightly,,beta ", names));
    EXPECT_EQ(names, (std::vector<std::string>{"beta", "nightly"}));
    ASSERT_TRUE(ParseChannelList("", names));
    EXPECT_TRUE(names.empty());

    // The channel goes after the last path segment's base name, before its extension, or before
    // the query when there is no extension. An empty channel leaves the address as it is.
    EXPECT_EQ(ChannelManifestUrl("https://u.example/a/updatefile.xml", "beta"),
              "https://u.example/a/updatefile-beta.xml");
    EXPECT_EQ(ChannelManifestUrl("https://u.example/a/updatefile.xml", ""),
              "https://u.example/a/updatefile.xml");
    EXPECT_EQ(ChannelManifestUrl("https://u.example/a.b/feed?x=1", "beta"),
              "https://u.example/a.b/feed-beta?x=1");
}

TEST(ReleaseTextsTest, RolloutPlacesDifferPerReleaseAndSpreadEvenly)
{
    // The same install is not always first: its place moves with the version.
    int moved = 0;
    int inTenPercent = 0;
    // Each of 2000 identifiers gets its place for two versions.
    for (int n = 0; n < 2000; ++n)
    {
        const std::string id = "id" + std::to_string(n);
        const int place = RolloutPlace(id, "2.0.0.0");
        ASSERT_GE(place, 0);
        ASSERT_LT(place, ROLLOUT_ALL);
        moved += place != RolloutPlace(id, "2.1.0.0");
        inTenPercent += place < 1000;
    }
    // At most 9 of 2000 may keep their place, so one release's first takers are not the same as
    // the previous release's.
    EXPECT_GT(moved, 1990);
    // Places under 1000 are the first 10 %, about 200 of 2000; the margin of 50 allows for the
    // random spread.
    EXPECT_NEAR(inTenPercent, 200, 50);
}

TEST(ReleaseRequirementsTest, ReasonsNameWhatIsMissing)
{
    CReleaseTerms terms;
    // Bounds are inclusive, giving macOS from 13.0 to 15.99 and any linux. A system not in the
    // list is refused by its OS name alone, as the windows row shows.
    terms.m_vRequirements = {{"macos", "13.0", "15.99"}, {"linux", "", ""}};
    terms.m_vArchs = {"arm64", "x86_64"};
    struct
    {
        CSystemFacts facts;
        const char* reason;
    } cases[] = {
        {Mac("13.0"), ""},
        {Mac("14.2.1"), ""},
        {Mac("12.7"), "this release needs macOS 13.0 or later"},
        {Mac("16.0"), "this release needs macOS 15.99 or earlier"},
        {{"linux", "6.1", "x86_64"}, ""},
        {{"windows", "11", "x86_64"}, "this release needs macOS"},
        {{"linux", "6.1", "riscv64"}, "this release needs an arm64 or x86_64 processor"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CheckRequirements(terms, c.facts), c.reason) << c.facts.ToString();
    // Terms with no requirements pass any facts, even empty ones.
    EXPECT_EQ(CheckRequirements(CReleaseTerms(), CSystemFacts()), "");
}

// One row: the installs's situation, the candidates and what it is offered.
struct SelectionCase
{
    const char* name;
    CSelectionInput input;
    int offered;           // index of the candidate offered, -1: none
    EReleaseVerdict first; // the verdict of candidate 0
    bool critical = false;
    bool major = false;
    bool informational = false;
    // The index of a candidate withheld only for this system's requirements and newer than the
    // offer, or any such candidate when nothing is offered; -1 otherwise.
    int unsupported = -1;
    // Set when the offer exists because the installed version is recalled, even if it goes back.
    bool recall = false;
};

TEST(ReleaseSelectionTest, Table)
{
    const long long day = 86400;
    const long long t0 = Utc("2026-12-20T10:00Z");
    // The rollout of release 2.0: 1 % from t0, 10 % a day later, and everyone after a week.
    const std::vector<CRolloutStep> schedule = {{t0, 100}, {t0 + day, 1000}, {t0 + 7 * day, 10000}};
    // Identifiers inside and outside the 1 % and 10 % steps of release 2.0.
    const std::string inOne = IdWithPlace("2.0", true, 100);
    // An identifier with a place from 100 up to 999, outside the 1 % step yet inside the 10 % one.
    // It is found by its own search because IdWithPlace's single bound cannot express a band.
    const std::string outOneInTen = []
    {
        for (int n = 0;; ++n)
        {
            const std::string id = "x" + std::to_string(n);
            const int place = RolloutPlace(id, "2.0");
            if (place >= 100 && place < 1000)
                return id;
        }
    }();
    // Its place is at least 1000, so rolled reaches it only at the 100 % step.
    const std::string outTen = IdWithPlace("2.0", false, 1000);

    // Every row starts from an install of 1.0 on macOS 14 with identifier outTen, 30 days after
    // t0. At that point rolled is fully out unless a row moves the time or the identifier.
    auto base = [&](std::vector<CReleaseCandidate> candidates)
    {
        CSelectionInput input;
        input.m_strInstalled = "1.0";
        input.m_vCandidates = std::move(candidates);
        input.m_facts = Mac("14.0");
        input.m_strInstallId = outTen;
        input.m_nNow = t0 + 30 * day;
        return input;
    };
    // Takes the candidate by value, so shared ones like rolled stay unchanged while each variant
    // edits its own copy of the terms.
    auto with = [](CReleaseCandidate c, auto change)
    {
        change(c.m_terms);
        return c;
    };
    const CReleaseCandidate rolled =
        with(Release("2.0"), [&](CReleaseTerms& t) { t.m_vRollout = schedule; });
    auto at = [&](long long now, const std::string& id, std::vector<CReleaseCandidate> cs)
    {
        CSelectionInput input = base(std::move(cs));
        input.m_nNow = now;
        input.m_strInstallId = id;
        return input;
    };
    auto followed = [&](std::vector<std::string> channels, std::vector<CReleaseCandidate> cs)
    {
        CSelectionInput input = base(std::move(cs));
        input.m_vFollowed = std::move(channels);
        return input;
    };
    auto skipped =
        [&](std::vector<std::string> versions, bool asked, std::vector<CReleaseCandidate> cs)
    {
        CSelectionInput input = base(std::move(cs));
        input.m_vSkipped = std::move(versions);
        input.m_bUserAsked = asked;
        return input;
    };
    // A failed-version row without skips, reusing skipped only to set whether the user asked.
    auto failed =
        [&](std::vector<std::string> versions, bool asked, std::vector<CReleaseCandidate> cs)
    {
        CSelectionInput input = skipped({}, asked, std::move(cs));
        input.m_vFailed = std::move(versions);
        return input;
    };
    auto installed = [&](const std::string& version, std::vector<CReleaseCandidate> cs)
    {
        CSelectionInput input = base(std::move(cs));
        input.m_strInstalled = version;
        return input;
    };
    auto on = [&](CSystemFacts facts, std::vector<CReleaseCandidate> cs)
    {
        CSelectionInput input = base(std::move(cs));
        input.m_facts = facts;
        return input;
    };
    // Critical on top of rolled; the row a day before t0 shows that the rollout does not hold it
    // back.
    const CReleaseCandidate critical = with(rolled, [](CReleaseTerms& t) { t.m_bCritical = true; });
    // Critical only for installs below 1.5, and the rollout {{0, 0}} gives 0 % from time 0, so
    // this release reaches nobody except through the critical rule.
    const CReleaseCandidate criticalBelow = with(critical,
                                                 [](CReleaseTerms& t)
                                                 {
                                                     t.m_strCriticalBelow = "1.5";
                                                     t.m_vRollout = {{0, 0}}; // a paused rollout
                                                 });
    // Needs macOS 13.0 or later with no upper bound, which is the reason the unsupported rows
    // expect.
    const CReleaseCandidate needs13 = with(Release("3.0"),
                                           [](CReleaseTerms& t) {
                                               t.m_vRequirements = {{"macos", "13.0", ""}};
                                           });
    // 2.0 recalls 2.1 and 2.1.1: the release to go back to.
    const CReleaseCandidate recallTo20 = with(Release("2.0"),
                                              [](CReleaseTerms& t) {
                                                  t.m_vRecalled = {"2.1", "2.1.1"};
                                              });
    // An invalid channel name, both as fetched and as declared.
    CReleaseCandidate badName = Release("2.0", "Beta!");
    // Fetched from the default address yet declaring beta, which the selection refuses as a bad
    // channel.
    CReleaseCandidate betaAtDefault = Release("2.0");
    betaAtDefault.m_terms.m_strChannel = "beta";

    const SelectionCase cases[] = {
        // Nothing new, a plain newer release.
        {"nothing newer", base({Release("1.0")}), -1, VERDICT_NOT_NEWER},
        {"older", base({Release("0.9")}), -1, VERDICT_NOT_NEWER},
        {"plain newer", base({Release("2.0")}), 0, VERDICT_OFFERED},
        // Channels.
        {"beta followed: newest of both",
         followed({"beta"}, {Release("2.0"), Release("2.1", "beta")}), 1, VERDICT_ELIGIBLE},
        {"beta not followed", base({Release("2.0"), Release("2.1", "beta")}), 0, VERDICT_OFFERED},
        {"beta older than default", followed({"beta"}, {Release("2.2"), Release("2.1", "beta")}), 0,
         VERDICT_OFFERED},
        {"invalid channel name", followed({"Beta!"}, {badName}), -1, VERDICT_BAD_CHANNEL},
        {"beta manifest at the default address", followed({"beta"}, {betaAtDefault}), -1,
         VERDICT_BAD_CHANNEL},
        // Rollout, before, at and after each step, inside and outside.
        {"before the first step", at(t0 - 1, inOne, {rolled}), -1, VERDICT_NOT_YET},
        {"1 % step, inside", at(t0, inOne, {rolled}), 0, VERDICT_OFFERED},
        {"1 % step, outside", at(t0, outOneInTen, {rolled}), -1, VERDICT_NOT_YET},
        {"just before 10 %", at(t0 + day - 1, outOneInTen, {rolled}), -1, VERDICT_NOT_YET},
        {"10 % step, inside", at(t0 + day, outOneInTen, {rolled}), 0, VERDICT_OFFERED},
        {"10 % step, outside", at(t0 + day, outTen, {rolled}), -1, VERDICT_NOT_YET},
        {"100 % step", at(t0 + 7 * day, outTen, {rolled}), 0, VERDICT_OFFERED},
        {"no identifier, partial step", at(t0 + day, "", {rolled}), -1, VERDICT_NOT_YET},
        {"user asked, outside",
         [&]
         {
             // The user asking lifts the rollout, so outTen is offered at the 1 % step.
             CSelectionInput input = at(t0, outTen, {rolled});
             input.m_bUserAsked = true;
             return input;
         }(),
         0, VERDICT_OFFERED},
        // Critical.
        {"critical through the rollout", at(t0 - day, outTen, {critical}), 0, VERDICT_OFFERED,
         true},
        {"critical below, installed below", installed("1.4", {criticalBelow}), 0, VERDICT_OFFERED,
         true},
        {"critical below, installed at", installed("1.5", {criticalBelow}), -1, VERDICT_NOT_YET},
        {"critical below, installed above", installed("1.6", {criticalBelow}), -1, VERDICT_NOT_YET},
        {"critical ignores a skip", skipped({"2.0"}, false, {critical}), 0, VERDICT_OFFERED, true},
        // Informational.
        {"informational",
         base({with(Release("2.0"), [](CReleaseTerms& t) { t.m_strInfoLink = "https://x/n"; })}), 0,
         VERDICT_OFFERED, false, false, true},
        // Requirements, with a fallback to an older eligible release.
        {"requirements met", on(Mac("13.0"), {Release("2.0"), needs13}), 1, VERDICT_ELIGIBLE},
        {"below the minimum OS: older release", on(Mac("12.6"), {Release("2.0"), needs13}), 0,
         VERDICT_OFFERED, false, false, false, 1},
        {"below the minimum OS: nothing", on(Mac("12.6"), {needs13}), -1, VERDICT_UNSUPPORTED,
         false, false, false, 0},
        {"unsupported older than offered is not told", on(Mac("12.6"), {Release("4.0"), needs13}),
         0, VERDICT_OFFERED},
        // Major upgrades.
        {"major upgrade below",
         base({with(Release("2.0"), [](CReleaseTerms& t) { t.m_strMajorFrom = "1.5"; })}), 0,
         VERDICT_OFFERED, false, true},
        {"major upgrade at",
         installed("1.5",
                   {with(Release("2.0"), [](CReleaseTerms& t) { t.m_strMajorFrom = "1.5"; })}),
         0, VERDICT_OFFERED, false, false},
        // Skips.
        {"skipped", skipped({"2.0"}, false, {Release("2.0")}), -1, VERDICT_SKIPPED},
        {"skipped, written otherwise", skipped({"2.0.0.0"}, false, {Release("2.0")}), -1,
         VERDICT_SKIPPED},
        {"skip then newer on another channel",
         [&]
         {
             // 2.0 is skipped, but following beta brings 2.1. Candidate 0 still reports the skip
             // while candidate 1 is offered.
             CSelectionInput input =
                 skipped({"2.0"}, false, {Release("2.0"), Release("2.1", "beta")});
             input.m_vFollowed = {"beta"};
             return input;
         }(),
         1, VERDICT_SKIPPED},
        {"skip then newer on the same channel", skipped({"2.0"}, false, {Release("2.1")}), 0,
         VERDICT_OFFERED},
        {"skip then a user's check", skipped({"2.0"}, true, {Release("2.0")}), 0, VERDICT_OFFERED},
        // A version whose install was undone here is never offered again,
        // whoever asks and whatever it claims; a newer one is.
        {"failed here", failed({"2.0"}, false, {Release("2.0")}), -1, VERDICT_FAILED},
        {"failed here, then a user's check", failed({"2.0.0.0"}, true, {Release("2.0")}), -1,
         VERDICT_FAILED},
        {"failed here, then marked critical", failed({"2.0"}, false, {critical}), -1,
         VERDICT_FAILED},
        {"failed here, then recalled to",
         [&]
         {
             // 2.0 failed here, so even a recall from installed 2.1 back to it is not offered.
             CSelectionInput input = failed({"2.0"}, false, {recallTo20});
             input.m_strInstalled = "2.1";
             return input;
         }(),
         -1, VERDICT_FAILED},
        {"failed, then a newer release", failed({"2.0"}, false, {Release("2.1")}), 0,
         VERDICT_OFFERED},
        // Recalls: only an install on a named version moves, even back.
        {"recalled install goes back", installed("2.1", {recallTo20}), 0, VERDICT_OFFERED, false,
         false, false, -1, true},
        {"recalled, written otherwise", installed("2.1.1.0", {recallTo20}), 0, VERDICT_OFFERED,
         false, false, false, -1, true},
        {"not recalled: left alone", installed("2.2", {recallTo20}), -1, VERDICT_NOT_NEWER},
        {"on the release itself", installed("2.0", {recallTo20}), -1, VERDICT_NOT_NEWER},
        {"a recall of others is an ordinary update", installed("1.0", {recallTo20}), 0,
         VERDICT_OFFERED},
        {"recall through a paused rollout and a skip",
         [&]
         {
             // The recall reaches installed 2.1 through a paused rollout and through a skip of the
             // release itself.
             CSelectionInput input = skipped({"2.0"}, false,
                                             {with(recallTo20,
                                                   [](CReleaseTerms& t) {
                                                       t.m_vRollout = {{0, 0}};
                                                   })});
             input.m_strInstalled = "2.1";
             return input;
         }(),
         0, VERDICT_OFFERED, false, false, false, -1, true},
        {"a fixed release recalls the bad one through its rollout",
         installed(
             "2.1",
             {with(rolled, [](CReleaseTerms& t) { t.m_vRecalled = {"2.1"}; }), with(
                                                                                   Release("2.2"),
                                                                                   [](CReleaseTerms&
                                                                                          t)
                                                                                   {
                                                                                       t.m_vRecalled =
                                                                                           {"2.1"};
                                                                                       t.m_vRollout =
                                                                                           {{0, 0}};
                                                                                   })}),
         1, VERDICT_ELIGIBLE},
        {"recall to a release this system does not meet",
         [&]
         {
             // The way back is 3.0, which needs macOS 13, so on 12.6 the recall offers nothing.
             CSelectionInput input = on(
                 Mac("12.6"), {with(needs13, [](CReleaseTerms& t) { t.m_vRecalled = {"3.1"}; })});
             input.m_strInstalled = "3.1";
             return input;
         }(),
         -1, VERDICT_UNSUPPORTED},
        {"recall on a channel not followed",
         installed("2.1", {with(Release("2.0", "beta"),
                                [](CReleaseTerms& t) { t.m_vRecalled = {"2.1"}; })}),
         -1, VERDICT_NOT_FOLLOWED},
        {"a newer release wins over the way back",
         [&]
         {
             // The way back and a newer beta release both qualify. The newer one is offered and
             // the recall flag stays false.
             CSelectionInput input = installed("2.1", {recallTo20, Release("2.2", "beta")});
             input.m_vFollowed = {"beta"};
             return input;
         }(),
         1, VERDICT_ELIGIBLE},
    };
    // Every row checks the offer, candidate 0's verdict and all the flags together.
    for (const SelectionCase& c : cases)
    {
        const CSelection selection = SelectRelease(c.input);
        // The selection's Describe goes into each failure message, so a wrong row shows every
        // candidate's verdict.
        SCOPED_TRACE(std::string(c.name) + ": " + selection.Describe(c.input));
        EXPECT_EQ(selection.m_nOffered, c.offered);
        // ASSERT rather than EXPECT because m_vVerdicts[0] is read next.
        ASSERT_FALSE(selection.m_vVerdicts.empty());
        EXPECT_EQ(selection.m_vVerdicts[0].m_eVerdict, c.first);
        EXPECT_EQ(selection.m_bCritical, c.critical);
        EXPECT_EQ(selection.m_bMajorUpgrade, c.major);
        EXPECT_EQ(selection.m_bInformational, c.informational);
        EXPECT_EQ(selection.m_nUnsupported, c.unsupported);
        EXPECT_EQ(selection.m_bRecall, c.recall);
        // The reason is checked only where a candidate is unsupported; needs13 is the only
        // candidate with requirements.
        if (c.unsupported >= 0)
        {
            EXPECT_EQ(selection.m_strUnsupportedReason, "this release needs macOS 13.0 or later");
        }
    }
}

TEST(ReleaseSelectionTest, RolloutShareOfManyInstallsFollowsTheSchedule)
{
    const CReleaseCandidate release = []
    {
        CReleaseCandidate c = Release("3.1.0.0");
        c.m_terms.m_vRollout = {{1000, 1000}, {2000, 10000}};
        return c;
    }();
    // Each pair is a step's time and the permyriad of installs expected to be offered from it.
    for (const auto& step : {std::make_pair(1000LL, 1000), std::make_pair(2000LL, 10000)})
    {
        int offered = 0;
        // The offered count out of 10000 equals the permyriad: about 1000 at time 1000 within 100,
        // and all 10000 at time 2000.
        for (int n = 0; n < 10000; ++n)
        {
            CSelectionInput input;
            input.m_strInstalled = "3.0";
            input.m_vCandidates = {release};
            input.m_strInstallId = "fresh-" + std::to_string(n);
            input.m_nNow = step.first;
            offered += SelectRelease(input).m_nOffered == 0;
        }
        EXPECT_NEAR(offered, step.second, 100) << "at " << step.first;
    }
}

class ReleaseTermsReadTest : public ModelTest
{
protected:
    // Clears the shared model first so terms from an earlier read do not carry into this one;
    // general is spliced in after the version element.
    bool Read(const std::string& general)
    {
        m_info.Clear();
        return m_info.ReadFile(
            Write("updatefile.xml", "<?xml version=\"1.0\"?><update-info><general>"
                                    "<version>2.0</version>" +
                                        general + "</general></update-info>"),
            false);
    }
    // The context's own model, so reads go through its layout and events.
    CUpdateInfo& m_info = m_context.m_info;
};

TEST_F(ReleaseTermsReadTest, TermsAreReadAndMalformedOnesRefuseTheManifest)
{
    // A general element with no terms reads as plain terms.
    ASSERT_TRUE(Read(""));
    EXPECT_TRUE(m_info.GetReleaseTerms().IsPlain());

    // The XML comment between the two steps is skipped, leaving two steps.
    ASSERT_TRUE(Read("<channel>beta</channel><forceupdate below=\"1.5\">true</forceupdate>"
                     "<majorfrom>1.0</majorfrom><informational>https://x.example/n</informational>"
                     "<rollout><step at=\"2026-12-20T10:00Z\" percent=\"1\"/>"
                     "<!-- paused --><step at=\"2026-12-21\" percent=\"10.5\"/></rollout>"
                     "<requires os=\"macos\" min=\"13.0\"/><requires os=\"linux\" max=\"7\"/>"
                     "<arch>arm64, x86_64</arch><recall>2.1.0.0, 2.1.1</recall>"
                     "<recall>2.2</recall><healthcheck timeout=\"60\"/>"));
    const CReleaseTerms& terms = m_info.GetReleaseTerms();
    EXPECT_EQ(terms.m_strChannel, "beta");
    EXPECT_TRUE(terms.m_bCritical);
    // The below attribute narrows the force update to older installs, while the element still sets
    // both critical and force update.
    EXPECT_TRUE(m_info.IsForceUpdate());
    EXPECT_EQ(terms.m_strCriticalBelow, "1.5");
    EXPECT_EQ(terms.m_strMajorFrom, "1.0");
    EXPECT_EQ(terms.m_strInfoLink, "https://x.example/n");
    ASSERT_EQ(terms.m_vRollout.size(), 2u);
    EXPECT_EQ(terms.m_vRollout[0].m_nTime, Utc("2026-12-20T10:00Z"));
    // 10.5 % reads as 1050 permyriad.
    EXPECT_EQ(terms.m_vRollout[1].m_nPermyriad, 1050);
    ASSERT_EQ(terms.m_vRequirements.size(), 2u);
    EXPECT_EQ(terms.m_vRequirements[0].m_strMinVersion, "13.0");
    EXPECT_EQ(terms.m_vRequirements[1].m_strOs, "linux");
    EXPECT_EQ(terms.m_vRequirements[1].m_strMaxVersion, "7");
    EXPECT_EQ(terms.m_vArchs, (std::vector<std::string>{"arm64", "x86_64"}));
    // Several recall elements add up in document order, and the versions are kept as written.
    EXPECT_EQ(terms.m_vRecalled, (std::vector<std::string>{"2.1.0.0", "2.1.1", "2.2"}));
    EXPECT_TRUE(IsRecalledBy(terms, "2.1.1.0"));
    EXPECT_TRUE(IsRecalledBy(terms, "2.1"));
    EXPECT_FALSE(IsRecalledBy(terms, "2.1.2"));
    EXPECT_EQ(terms.m_nHealthCheckSeconds, 60);
    // Clear returns the terms to plain.
    m_info.Clear();
    EXPECT_TRUE(m_info.GetReleaseTerms().IsPlain());

    // Fail closed: whatever decides who takes the release must be readable.
    for (const char* bad : {
             "<channel>Beta</channel>",
             "<channel></channel>",
             "<channel>abcdefghijklmnopqrstuvwxyz0123456</channel>",
             "<rollout><step at=\"tomorrow\" percent=\"1\"/></rollout>",
             "<rollout><step at=\"2026-12-20\" percent=\"101\"/></rollout>",
             "<rollout><step at=\"2026-12-21\" percent=\"1\"/><step at=\"2026-12-20\" "
             "percent=\"2\"/></rollout>",
             "<rollout><stop/></rollout>",
             "<rollout/>",
             "<requires min=\"13\"/>",
             "<arch>ARM</arch>",
             "<informational>file:///etc/passwd</informational>",
             "<recall></recall>",
             "<recall>2.1,</recall>",
             "<recall>2.1 beta</recall>",
             "<recall>v2.1</recall>",
             "<healthcheck/>",
             "<healthcheck timeout=\"4\"/>",
             "<healthcheck timeout=\"601\"/>",
             "<healthcheck timeout=\"60s\"/>",
             "<healthcheck timeout=\" 60\"/>",
             "<healthcheck timeout=\"-5\"/>",
         })
        EXPECT_FALSE(Read(bad)) << bad;
    // Both ends of the health-check range are accepted and read back unchanged.
    for (const int seconds : {HEALTH_CHECK_MIN_SECONDS, HEALTH_CHECK_MAX_SECONDS})
    {
        ASSERT_TRUE(Read("<healthcheck timeout=\"" + std::to_string(seconds) + "\"/>"));
        EXPECT_EQ(m_info.GetReleaseTerms().m_nHealthCheckSeconds, seconds);
    }
}

TEST_F(ReleaseTermsReadTest, SettingsKeepTheUsersChoices)
{
    // The settings working copy of this test's own layout.
    const std::string path = m_context.m_settings.GetWorkingCopyPath().ToStdString();
    tarnfold_test::WriteFile(path, "<?xml version=\"1.0\"?><update-settings><updater>"
                                   "<runmode>full</runmode><logo/><header/></updater>"
                                   "<updateinfo/><application><name>A</name>"
                                   "<version>1.0</version></application></update-settings>");
    // Kept to show that reading leaves the file's bytes untouched.
    const std::string before = tarnfold_test::ReadFile(path);
    CSettings& settings = m_context.m_settings;
    ASSERT_TRUE(settings.ReadFile(path));
    // Nothing chosen: the file is not touched by reading it.
    EXPECT_TRUE(settings.GetChannels().empty());
    EXPECT_TRUE(settings.GetInstallId().empty());
    EXPECT_EQ(tarnfold_test::ReadFile(path), before);

    // Each Record call writes the file, as the second CSettings below reads back.
    ASSERT_TRUE(settings.RecordChannels({"beta", "nightly"}));
    ASSERT_TRUE(settings.RecordSkippedVersion("2.0"));
    ASSERT_TRUE(settings.RecordSkippedVersion("2.1"));
    ASSERT_TRUE(settings.RecordFailedVersion("2.2"));
    // Recording the same failed version again succeeds without adding a second entry.
    ASSERT_TRUE(settings.RecordFailedVersion("2.2")); // once
    // The first call creates and stores a 32-character identifier; later calls return the same
    // one.
    const std::string id = settings.EnsureInstallId();
    EXPECT_EQ(id.size(), 32u);
    EXPECT_EQ(settings.EnsureInstallId(), id);

    // A separate settings object reads what the first one recorded.
    CSettings again(m_context.m_directory);
    ASSERT_TRUE(again.ReadFile(path));
    EXPECT_EQ(again.GetChannels(), (std::vector<std::string>{"beta", "nightly"}));
    EXPECT_EQ(again.GetSkippedVersions(), (std::vector<std::string>{"2.0", "2.1"}));
    EXPECT_EQ(again.GetFailedVersions(), std::vector<std::string>{"2.2"});
    EXPECT_EQ(again.GetInstallId(), id);
    EXPECT_EQ(again.GetAppVersion(), "1.0");
    // Clearing the channels leaves the install id in place.
    ASSERT_TRUE(again.RecordChannels({}));
    CSettings cleared(m_context.m_directory);
    ASSERT_TRUE(cleared.ReadFile(path));
    EXPECT_TRUE(cleared.GetChannels().empty());
    EXPECT_EQ(cleared.GetInstallId(), id);

    // A channel text that is not valid follows the default channel only.
    tarnfold_test::WriteFile(path, "<?xml version=\"1.0\"?><update-settings><updater>"
                                   "<channels>beta,BAD</channels></updater></update-settings>");
    // One invalid name, BAD, drops the whole list, so the install follows the default channel
    // only.
    CSettings bad(m_context.m_directory);
    ASSERT_TRUE(bad.ReadFile(path));
    EXPECT_TRUE(bad.GetChannels().empty());
}

} // namespace tarnfold
