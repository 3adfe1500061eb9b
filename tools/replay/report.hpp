// What a replay reports: the verdict of each frame (verdicts.tsv) and the
// summary of the run, as text for people or as JSON for scripts.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vok/vok.h"

namespace vok::tools {

enum class Verdict {
    forwarded, // sent by the plain routed or bridged path
    tunnel,    // taken by a tunnel path (into or out of a tunnel) and sent
    refused,   // ZUTE_ERROR: back to the slow path, in slowpath.pcap
    discarded, // consumed without being sent (a failed encapsulation)
    skipped,   // cut short in the capture, not offered to the engine
};

std::string_view verdict_name(Verdict v);

using Counters = std::array<uint32_t, VOK_HIT_COUNTERS>;

// The counters that a frame moved, in position order, `enter` left out.
std::vector<unsigned> moved_counters(const Counters &before, const Counters &after);

struct VerdictLine {
    uint64_t frame = 0;   // position in the merged stream, from 1
    uint64_t time_us = 0; // since the first frame
    std::string dev;      // receiving device
    Verdict verdict = Verdict::refused;
    std::vector<unsigned> counters; // moved by the frame
    std::vector<std::string> egress;
    std::string source; // "capture.pcap#12"
    std::string flow;   // the frame's five-tuple or EtherType (frame_facts.hpp)
    std::string entry;  // the entry that handled it; empty for none
};

// The header line and one line per frame, tab separated, each ending in a newline.
std::string verdict_header();
std::string verdict_line(const VerdictLine &line);

// The comment of a frame in replay.pcapng: "verdict=refused
// counter=tcp_rsvd_flags egress=- entry=-", and for a refusal its reason
// in words behind " | ".
std::string frame_comment(const VerdictLine &line);

// Seconds with six decimals: 1500000 gives "1.500000".
std::string format_seconds(uint64_t us);

// What one connection or bridge entry handled.
struct EntryTotals {
    std::string entry;   // the connection's name or five-tuple; the bridge entry's address
    std::string kind;    // "connection" or "bridge"
    std::string path;    // "$.connections[1]"
    uint64_t frames = 0; // forwarded or taken by a tunnel path
    uint64_t bytes = 0;
    uint64_t refused = 0; // refused after the engine found the entry
};

// Frames of one five-tuple refused because no connection entry has it.
struct UnmatchedFlow {
    std::string flow;
    uint64_t frames = 0;
    uint64_t bytes = 0;
    std::string dev;          // where its first frame arrived
    uint64_t first_frame = 0; // its position in the replay
    std::string nearest;      // the nearest scenario entry, empty for none
    std::string hint;         // what is likely wrong, in words
};

struct DeviceFrames {
    std::string dev;
    uint64_t received = 0;
    uint64_t transmitted = 0;
};

// Verdicts over time, in buckets of equal width.  The width starts at a
// millisecond and doubles whenever the replay outgrows the buckets, so
// that a timeline never holds more than `max_buckets`.
class Timeline {
public:
    static constexpr size_t max_buckets = 120;
    static constexpr size_t verdicts = 5;
    using Bucket = std::array<uint64_t, verdicts>;

    void add(uint64_t time_us, Verdict v);
    uint64_t bucket_us() const { return bucket_us_; }
    const std::vector<Bucket> &buckets() const { return buckets_; }

private:
    uint64_t bucket_us_ = 1000;
    std::vector<Bucket> buckets_;
};

struct Summary {
    std::string scenario; // its name
    std::string origin;   // the file it came from
    uint64_t frames_in = 0;
    uint64_t forwarded = 0;
    uint64_t tunnel = 0;
    uint64_t refused = 0;
    uint64_t discarded = 0;
    uint64_t skipped = 0;
    // Refusals by the counter that names their reason (the last one the
    // frame moved), in counter order; "none" for a refusal that moved none.
    std::vector<std::pair<std::string, uint64_t>> refused_by_reason;
    // Frames transmitted per device, in the scenario's device order.
    std::vector<std::pair<std::string, uint64_t>> egress;
    // Frames received and transmitted per device, in the scenario's order.
    std::vector<DeviceFrames> devices;
    std::vector<EntryTotals> entries;
    std::vector<UnmatchedFlow> unmatched_flows;
    uint64_t unmatched_other_frames = 0; // of flows beyond the ones kept
    Timeline timeline;
    Counters counters{};
    std::vector<std::string> warnings;
    std::optional<std::string> out_dir;

    void count(const VerdictLine &line);
};

// The reason named for a refusal that moved these counters.
std::string refusal_reason(const std::vector<unsigned> &moved);

// The refusal reasons with their frames, in counter order ("none" last).
std::vector<std::pair<std::string, uint64_t>> refusals_in_counter_order(const Summary &s);

std::string summary_text(const Summary &s);
std::string summary_json(const Summary &s);

} // namespace vok::tools
