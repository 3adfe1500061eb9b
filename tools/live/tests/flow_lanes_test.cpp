// How a port's flows are given to its sender lanes: evenly by count, each
// flow staying on its lane while it sends, placed afresh only after a quiet
// period.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "platform/live/flow_lanes.hpp"

namespace vok::live {
namespace {

TEST(FlowLanes, spreads_few_flows_evenly_where_their_hashes_would_not)
{
    // Sixteen flows whose hashes all name lane 0 of six.
    FlowLanes lanes(6);
    std::map<uint32_t, unsigned> lane_of;
    for (uint32_t f = 0; f < 16; ++f) {
        const uint32_t hash = 6 * (f + 1) * 4099; // distinct slots, hash % 6 == 0
        lane_of[hash] = lanes.lane_of(hash);
    }
    const auto &flows = lanes.flows();
    EXPECT_EQ(*std::max_element(flows.begin(), flows.end()), 3u);
    EXPECT_EQ(*std::min_element(flows.begin(), flows.end()), 2u);
    // Every later frame of a flow takes the lane its first one took.
    for (int round = 0; round < 3; ++round)
        for (const auto &[hash, lane] : lane_of)
            EXPECT_EQ(lanes.lane_of(hash), lane);
}

TEST(FlowLanes, keeps_a_flow_that_sends_and_forgets_one_that_went_quiet)
{
    FlowLanes lanes(4);
    const uint32_t busy = 8, quiet = 9, later = 10;
    const unsigned busy_lane = lanes.lane_of(busy);
    const unsigned quiet_lane = lanes.lane_of(quiet);
    EXPECT_NE(busy_lane, quiet_lane);
    for (int second = 0; second < 3; ++second) {
        EXPECT_EQ(lanes.lane_of(busy), busy_lane);
        lanes.age();
    }
    // The quiet flow sent nothing for two periods: its lane is free for the
    // next new flow (the fewest flows), and it is placed afresh itself.
    EXPECT_EQ(lanes.flows()[quiet_lane], 0u);
    EXPECT_EQ(lanes.flows()[busy_lane], 1u);
    EXPECT_NE(lanes.lane_of(later), busy_lane);
    EXPECT_NE(lanes.lane_of(quiet), busy_lane);

    // A flow is forgotten at the second age() after its last frame, not the
    // first: it was quiet for at least a whole period.
    lanes.lane_of(busy);
    lanes.age();
    EXPECT_EQ(lanes.flows()[busy_lane], 1u);
    lanes.age();
    EXPECT_EQ(lanes.flows()[busy_lane], 0u);
}

TEST(FlowLanes, a_flow_sent_by_its_hash_while_its_slot_was_held_stays_on_that_lane)
{
    FlowLanes lanes(3, 16);
    const uint32_t holder = 0x20, other = 0x10; // both in slot 0; other % 3 == 1
    const uint32_t elsewhere = 0x25;            // slot 5
    EXPECT_EQ(lanes.lane_of(holder), 0u);
    EXPECT_EQ(lanes.lane_of(elsewhere), 1u);
    EXPECT_EQ(lanes.lane_of(other), 1u); // by its hash: the slot is held
    // The holder goes quiet and is forgotten while the others send on.
    for (int second = 0; second < 2; ++second) {
        lanes.age();
        EXPECT_EQ(lanes.lane_of(other), 1u);
        EXPECT_EQ(lanes.lane_of(elsewhere), 1u);
    }
    // The other flow has taken the slot over without moving, although
    // lane 2 now has the fewest flows; and it stays there.
    EXPECT_EQ(lanes.flows()[0], 0u);
    EXPECT_EQ(lanes.flows()[1], 2u);
    lanes.age();
    EXPECT_EQ(lanes.lane_of(other), 1u);
    EXPECT_EQ(lanes.lane_of(0x33), 2u); // a new flow gets the emptiest lane
}

TEST(FlowLanes, one_lane_is_always_lane_zero)
{
    FlowLanes lanes(1);
    for (uint32_t h : {0u, 1u, 0xffffffffu})
        EXPECT_EQ(lanes.lane_of(h), 0u);
}

} // namespace
} // namespace vok::live
