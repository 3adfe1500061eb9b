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
    uint64_t frame = 0;     // position in the merged stream, from 1
    uint64_t time_us = 0;   // since the first frame
    std::string dev;        // receiving device
    Verdict verdict = Verdict::refused;
    std::vector<unsigned> counters; // moved by the frame
    std::vector<std::string> egress;
    std::string source;     // "capture.pcap#12"
};

// The header line and one line per frame, tab separated, each ending in a newline.
std::string verdict_header();
std::string verdict_line(const VerdictLine &line);

// Seconds with six decimals: 1500000 gives "1.500000".
std::string format_seconds(uint64_t us);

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
    Counters counters{};
    std::vector<std::string> warnings;
    std::optional<std::string> out_dir;

    void count(const VerdictLine &line);
};

// The reason named for a refusal that moved these counters.
std::string refusal_reason(const std::vector<unsigned> &moved);

std::string summary_text(const Summary &s);
std::string summary_json(const Summary &s);

} // namespace vok::tools
