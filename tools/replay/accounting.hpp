// Per-entry and per-flow accounting of a replay: which scenario entry
// handled each frame, what every connection and bridge entry carried, the
// entries no frame reached, and the flows refused for want of a connection
// entry, each with the nearest entry of the scenario and, where it can be
// recognised, the mistake that keeps the flow from matching.
//
// The entry of a frame is found the way the engine finds it: a unicast
// destination MAC that is a bridge entry's address makes the frame
// bridged; otherwise the five-tuple as it arrives (for a frame out of a
// tunnel, that of the packet inside) names the connection.  A frame names
// an entry only when the engine got as far as its lookup: a frame refused
// before (a SYN, a fragment, an unknown five-tuple) names none.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "replay/frame_facts.hpp"
#include "replay/report.hpp"
#include "replay/scenario.hpp"

namespace vok::tools {

struct EntryRef {
    enum class Kind { connection, bridge } kind = Kind::connection;
    size_t index = 0; // into Scenario::connections or Scenario::bridge

    bool operator==(const EntryRef &) const = default;
};

// A connection's five-tuple as a flow key.
FlowKey connection_key(const Connection &c);

class Accounting {
public:
    explicit Accounting(const Scenario &scenario);

    // The entry the engine used for a frame with this verdict and these
    // moved counters, if it got as far as a lookup that found one.
    std::optional<EntryRef> entry_of(const FrameFacts &facts, const VerdictLine &line) const;

    // The connection's name, else its five-tuple; the bridge entry's address.
    std::string label(const EntryRef &ref) const;

    // Counts one frame of `bytes` bytes; `entry` as entry_of gave it;
    // `own_source` when the frame came from the receiving device's own
    // address (a frame the device sent, in a capture of both directions).
    void count(const FrameFacts &facts, size_t bytes, const VerdictLine &line,
               const std::optional<EntryRef> &entry, bool own_source = false);

    // The per-entry table, the unmatched flows and a warning for every
    // entry that no frame reached.
    void fill(Summary &summary) const;

    // Distinct unmatched flows kept; frames of further flows are counted
    // together.
    static constexpr size_t flows_kept = 10000;

private:
    struct Use {
        uint64_t frames = 0; // forwarded or taken by a tunnel path
        uint64_t bytes = 0;
        uint64_t refused = 0; // refused after the lookup found the entry
        bool used = false;    // also as a source or brcp entry
    };
    struct Unmatched {
        uint64_t frames = 0;
        uint64_t bytes = 0;
        std::string dev;
        uint64_t first_frame = 0;
        uint64_t own_source = 0; // frames from the receiving device's own address
    };

    void diagnose(const FlowKey &flow, UnmatchedFlow &out) const;
    bool explain_as_reply(const FlowKey &flow, UnmatchedFlow &out) const;
    void explain_by_fields(const FlowKey &flow, UnmatchedFlow &out) const;
    std::string connection_label(size_t index) const;
    std::optional<size_t> connection_for(const FlowKey &flow) const;
    std::optional<size_t> bridge_for(const Mac &mac) const;

    const Scenario &scenario_;
    std::map<FlowKey, size_t> connections_;
    std::map<Mac, size_t> bridge_;
    std::vector<Use> connection_use_;
    std::vector<Use> bridge_use_;
    std::map<FlowKey, Unmatched> unmatched_;
    uint64_t unmatched_other_frames_ = 0;
};

} // namespace vok::tools
