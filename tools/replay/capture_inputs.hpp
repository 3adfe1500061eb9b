// The captures of a replay, opened and checked before anything runs:
// - the same file given twice (by name, by a second path to it, or as a
//   copy with the same bytes) is refused: every capture holds what one
//   device received, and frames replayed twice say nothing;
// - a pcapng file with frames of several interfaces is split by interface,
//   each interface's frames fed to the scenario device of the same name;
//   when a name is not a device of the scenario, the file is refused with
//   the interface names listed;
// - a pcapng file of one interface named like another device of the
//   scenario than the one it is given for is a warning (captures swapped?);
// - a device fed by several captures (given twice with --in, or once more
//   by the split of a pcapng given for another device) is a warning: when
//   two hold the same traffic, it is replayed twice.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "replay/replay_run.hpp"
#include "replay/scenario.hpp"

namespace vok::tools {

struct CaptureSource {
    size_t dev = 0;    // the real device the scenario or --in names
    std::string path;  // the file; for a built-in capture its name
    std::string label; // its name in the verdicts' source column
    std::string where; // for messages: "my.json: $.captures[1].file", "--in eth0=a.pcap"
    std::span<const uint8_t> built_in; // the bytes of a built-in capture, else empty
    bool is_built_in = false;
};

// Opens every source into `inputs`, in order; false with `error` set (one
// line, naming the source) when a check refuses them or a file cannot be
// read as an Ethernet capture.  What is odd but replayable goes to
// `warnings`.
bool open_captures(const std::vector<CaptureSource> &sources, const Scenario &scenario,
                   std::vector<ReplayInput> &inputs, std::vector<std::string> &warnings,
                   std::string &error);

} // namespace vok::tools
