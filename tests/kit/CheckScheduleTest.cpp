// The automatic checks: the interval and its minimum, the random delay, the
// last check kept per user, and the same through the kit's interface with
// an injected clock.
#include "tarnfold/kit/CheckSchedule.h"
#include "tarnfold/kit/kit.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>

namespace tarnfold
{
namespace
{
using tarnfold_test::ReadFile;
using tarnfold_test::TempDir;
using tarnfold_test::WriteFile;

constexpr long long DAY = 24 * 3600;
constexpr long long T0 = 1'800'000'000; // a fixed "now"

TEST(CheckSchedule, DueTimesFollowTheLastCheckTheIntervalAndTheDelay)
{
    CCheckSchedule schedule;
    EXPECT_EQ(schedule.GetInterval(), DAY);
    EXPECT_EQ(schedule.NextDue(T0), 0) << "off by default";
    schedule.SetEnabled(true);
    EXPECT_EQ(schedule.NextDue(T0), T0) << "never checked: due at start";
    EXPECT_TRUE(schedule.IsDue(T0));

    schedule.SetLastCheck(T0);
    schedule.SetDelay(600);
    EXPECT_EQ(schedule.NextDue(T0 + 5), T0 + DAY + 600);
    EXPECT_FALSE(schedule.IsDue(T0 + DAY + 599));
    EXPECT_TRUE(schedule.IsDue(T0 + DAY + 600));
    // A start-up long after the last check: due at once.
    EXPECT_TRUE(schedule.IsDue(T0 + 30 * DAY));
    // A clock set back before the last check: counted from now, not years on.
    EXPECT_EQ(schedule.NextDue(T0 - 10 * DAY), T0 - 10 * DAY + DAY + 600);
}

TEST(CheckSchedule, TheIntervalIsNeverUnderAnHourAndTheDelayNeverOverTheJitter)
{
    CCheckSchedule schedule;
    for (long long bad : {-1LL, 0LL, 60LL, 3599LL})
    {
        EXPECT_FALSE(schedule.SetInterval(bad)) << bad;
        EXPECT_EQ(schedule.GetInterval(), DAY);
    }
    EXPECT_TRUE(schedule.SetInterval(3600));
    EXPECT_EQ(schedule.GetInterval(), 3600);

    EXPECT_EQ(schedule.GetJitter(), CCheckSchedule::DEFAULT_JITTER);
    schedule.SetDelay(10 * 3600);
    EXPECT_EQ(schedule.GetDelay(), CCheckSchedule::DEFAULT_JITTER);
    EXPECT_TRUE(schedule.SetJitter(100));
    EXPECT_EQ(schedule.GetDelay(), 100) << "a smaller jitter cuts the drawn delay";
    EXPECT_FALSE(schedule.SetJitter(-5));
    EXPECT_TRUE(schedule.SetJitter(0));
    EXPECT_EQ(schedule.GetDelay(), 0);
}

TEST(CheckSchedule, TheLastCheckSurvivesInItsFile)
{
    TempDir dir;
    const std::string path = dir / "kit-schedule.txt";
    CCheckSchedule schedule;
    schedule.SetLastCheck(T0);
    ASSERT_TRUE(schedule.Save(path));
    EXPECT_EQ(ReadFile(path), "last-check 1800000000\n");
    CCheckSchedule later;
    ASSERT_TRUE(later.Load(path));
    EXPECT_EQ(later.GetLastCheck(), T0);

    for (const char* broken : {"", "last-check", "last-check x", "other 5", "last-check -4"})
    {
        WriteFile(path, broken);
        later.SetLastCheck(77);
        EXPECT_FALSE(later.Load(path)) << broken;
        EXPECT_EQ(later.GetLastCheck(), 0) << broken;
    }
    EXPECT_FALSE(schedule.Save(dir / "no-such-folder/kit-schedule.txt"));
}

long long FixedClock(void* user)
{
    return static_cast<std::atomic<long long>*>(user)->load();
}

TEST(KitSchedule, TheKitKeepsTheScheduleWithItsClockAndFile)
{
    TempDir dir;
    std::atomic<long long> now{T0};
    WriteFile(dir / "kit-schedule.txt", "last-check " + std::to_string(T0 - 3600) + "\n");

    tarnfold_kit* kit = nullptr;
    ASSERT_EQ(tarnfold_kit_create(dir.path().c_str(), &kit), TARNFOLD_KIT_OK);
    tarnfold_kit_set_data_folder(kit, dir.path().c_str());
    tarnfold_kit_set_clock(kit, FixedClock, &now);
    EXPECT_EQ(tarnfold_kit_last_check(kit), T0 - 3600);
    EXPECT_EQ(tarnfold_kit_next_check(kit), 0) << "automatic checks are off by default";
    EXPECT_EQ(tarnfold_kit_set_check_interval(kit, 3599), TARNFOLD_KIT_E_ARGUMENT);
    EXPECT_EQ(tarnfold_kit_set_check_interval(kit, 2 * 3600), TARNFOLD_KIT_OK);
    EXPECT_EQ(tarnfold_kit_set_check_jitter(kit, -1), TARNFOLD_KIT_E_ARGUMENT);
    EXPECT_EQ(tarnfold_kit_set_check_jitter(kit, 0), TARNFOLD_KIT_OK);
    ASSERT_EQ(tarnfold_kit_set_automatic_checks(kit, 0), TARNFOLD_KIT_OK);
    // Without a delay: exactly the interval after the last check.
    {
        tarnfold_kit_set_automatic_checks(kit, 1);
        EXPECT_EQ(tarnfold_kit_next_check(kit), T0 - 3600 + 2 * 3600);
        tarnfold_kit_set_automatic_checks(kit, 0);
    }
    tarnfold_kit_destroy(kit);

    // With a delay: within the jitter, and not the same for every install.
    std::set<long long> dues;
    for (int i = 0; i < 16; ++i)
    {
        ASSERT_EQ(tarnfold_kit_create(dir.path().c_str(), &kit), TARNFOLD_KIT_OK);
        tarnfold_kit_set_data_folder(kit, dir.path().c_str());
        tarnfold_kit_set_clock(kit, FixedClock, &now);
        tarnfold_kit_set_check_jitter(kit, 1800);
        tarnfold_kit_set_check_interval(kit, 2 * 3600);
        // Off, so that no check starts; the due time is read while on.
        const long long due = [&]
        {
            tarnfold_kit_set_automatic_checks(kit, 1);
            const long long next = tarnfold_kit_next_check(kit);
            tarnfold_kit_set_automatic_checks(kit, 0);
            return next;
        }();
        EXPECT_GE(due, T0 + 3600);
        EXPECT_LE(due, T0 + 3600 + 1800);
        dues.insert(due);
        tarnfold_kit_destroy(kit);
    }
    EXPECT_GT(dues.size(), 4u) << "the delay is drawn at random";
}

} // namespace
} // namespace tarnfold
