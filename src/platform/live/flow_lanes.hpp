// Which sender's lane each flow of a port takes.
//
// A hash of the flow alone (`flow_lane_hash` modulo the lanes) keeps a
// connection's frames in order, but a handful of busy flows, the common
// case of a home router, lands unevenly: with 16 flows on 6 lanes some
// lanes get four or five and others one, and the busiest lane's sender is
// the limit of the whole port.  FlowLanes gives a flow, when it is first
// seen, the lane with the fewest flows, and keeps it there while its frames
// keep coming.  A flow that sent nothing between two calls of age() (about
// a second apart; its frames left its lane long before) is forgotten and
// placed afresh when it comes back.
//
// The flows are kept in a fixed table, one slot per hash; no memory is
// taken per frame.  A flow whose slot another live flow holds takes the
// lane of its hash instead, and the slot remembers that: the next flow to
// take the slot over takes the lane of its own hash too, so that a flow
// that was sent by its hash while it waited for the slot does not move.
#pragma once

#include <cstdint>
#include <vector>

namespace vok::live {

class FlowLanes {
public:
    // lanes >= 1; slots is rounded up to a power of two.
    explicit FlowLanes(unsigned lanes, unsigned slots = 4096);

    // The lane, below lanes, of the flow whose flow_lane_hash is `hash`.
    unsigned lane_of(uint32_t hash);

    // Forgets the flows that sent nothing since the previous call.
    void age();

    // The flows each lane holds now (for tests and status).
    const std::vector<uint32_t> &flows() const { return flows_; }

private:
    struct Slot {
        uint32_t hash = 0;
        uint16_t lane = 0;
        bool used = false;   // a flow holds the slot
        bool seen = false;   // it sent since the last age()
        bool shared = false; // another flow went by its hash while the slot was held
    };

    unsigned fewest_flows();

    std::vector<Slot> slots_;
    std::vector<uint32_t> flows_; // per lane
    uint32_t mask_;
    unsigned next_ = 0; // where the search for the fewest flows starts: ties go in turn
};

} // namespace vok::live
