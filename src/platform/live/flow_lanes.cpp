/*
 * Maps flow hashes to lanes through a slot table and a flow count per lane. lane_of raises a
 * lane's count when a flow takes a slot, and age lowers it when the slot is freed, so the counts
 * always match the held slots.
 */
#include "platform/live/flow_lanes.hpp"

#include <bit>

#include "platform/section.hpp"

namespace vok::live {

FlowLanes::FlowLanes(unsigned lanes, unsigned slots)
    : slots_(std::bit_ceil(slots < 1 ? 1u : slots)), flows_(lanes < 1 ? 1u : lanes, 0),
      mask_(static_cast<uint32_t>(slots_.size() - 1))
{
}

VOK_FASTPATH unsigned FlowLanes::lane_of(uint32_t hash)
{
    const unsigned lanes = static_cast<unsigned>(flows_.size());
    if (lanes == 1)
        return 0;
    Slot &s = slots_[hash & mask_];
    if (s.used && s.hash == hash) {
        s.seen = true;
        return s.lane;
    }
    if (s.used) {
        s.shared = true;
        return hash % lanes;
    }
    const unsigned lane = s.shared ? hash % lanes : fewest_flows();
    s = Slot{hash, static_cast<uint16_t>(lane), true, true, false};
    flows_[lane]++;
    return lane;
}

unsigned FlowLanes::fewest_flows()
{
    const unsigned lanes = static_cast<unsigned>(flows_.size());
    unsigned best = next_ % lanes;
    for (unsigned k = 1; k < lanes; ++k) {
        const unsigned i = (next_ + k) % lanes;
        // Strict, so the first lane searched wins a tie: counts 1, 0, 0, 1 with next_ at 2 give
        // lane 2, not 1.
        if (flows_[i] < flows_[best])
            best = i;
    }
    next_ = best + 1;
    return best;
}

void FlowLanes::age()
{
    for (Slot &s : slots_) {
        if (!s.used)
            continue;
        // A flow outlives the first age() after its last frame and goes at the second.
        if (s.seen) {
            s.seen = false;
        } else {
            s.used = false;
            flows_[s.lane]--;
        }
    }
}

} // namespace vok::live
