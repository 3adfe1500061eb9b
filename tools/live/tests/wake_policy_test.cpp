// The forwarding thread yields to the threads that fill its rings, except
// while the rings drop frames for want of room.
#include <gtest/gtest.h>

#include "live/wake_policy.hpp"

namespace vok::live {
namespace {

constexpr int64_t kPeriod = WakePolicy::kCheckNs;
constexpr int64_t kHold = WakePolicy::kFloodHoldNs;
constexpr uint64_t kFlood = WakePolicy::kFloodDrops;

TEST(WakePolicy, checks_once_a_period)
{
    WakePolicy policy(true);
    // The next check time starts at 0, so the first check is due at once.
    EXPECT_TRUE(policy.check_due(0));
    EXPECT_TRUE(policy.after_check(0, 0));
    EXPECT_FALSE(policy.check_due(kPeriod - 1));
    EXPECT_TRUE(policy.check_due(kPeriod));
}

TEST(WakePolicy, yields_until_a_flood_then_preempts_until_a_quiet_hold_has_passed)
{
    WakePolicy policy(true);
    int64_t now = 0;
    uint64_t dropped = 5000; // counts from before the first check are history
    EXPECT_TRUE(policy.after_check(dropped, now));
    // 63 new drops, one short of the 64 that make a flood.
    EXPECT_TRUE(policy.after_check(dropped += kFlood - 1, now += kPeriod));
    // Each call is judged by the rise since the previous call, here exactly 64, not by the total.
    EXPECT_FALSE(policy.after_check(dropped += kFlood, now += kPeriod));
    const int64_t flooded_at = now;
    EXPECT_FALSE(policy.after_check(dropped, now += kPeriod));
    EXPECT_FALSE(policy.after_check(dropped, flooded_at + kHold - 1));
    EXPECT_TRUE(policy.after_check(dropped, flooded_at + kHold));
    // A single new drop after the hold does not start another.
    EXPECT_TRUE(policy.after_check(dropped + 1, flooded_at + kHold + kPeriod));
}

TEST(WakePolicy, a_flood_that_lasts_keeps_the_thread_preempting)
{
    WakePolicy policy(true);
    int64_t now = 0;
    uint64_t dropped = 0;
    policy.after_check(dropped, now);
    // 300 periods of 10 ms take 3 s, and each flooded check moves the end of the 10 s hold
    // forward.
    for (int i = 0; i < 300; ++i)
        EXPECT_FALSE(policy.after_check(dropped += 10 * kFlood, now += kPeriod));
    // The hold runs from the last flooded check, so it ends at 13 s; counted from the first, at 10
    // ms, it would already be over here.
    EXPECT_FALSE(policy.after_check(dropped, now + kHold - 1));
    EXPECT_TRUE(policy.after_check(dropped, now + kHold));
}

TEST(WakePolicy, a_disabled_policy_never_yields_nor_reads)
{
    WakePolicy off(false);
    EXPECT_FALSE(off.check_due(0));
    EXPECT_FALSE(off.after_check(0, 0));
    WakePolicy on(true);
    EXPECT_TRUE(on.after_check(0, 0));
    on.disable();
    // Without disable() both calls would return true at this time, as the period has passed and
    // nothing was dropped.
    EXPECT_FALSE(on.check_due(kPeriod));
    EXPECT_FALSE(on.after_check(0, kPeriod));
}

} // namespace
} // namespace vok::live
