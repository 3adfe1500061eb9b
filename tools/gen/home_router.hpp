// The traffic of the home-router example (examples/home-router): what each
// of the router's devices receives, frame by frame, and what the engine is
// meant to do with every frame.  Everything is made here from code.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "frames/frame_builder.hpp"

namespace vok::tools::gen {

// Frames come from the shared frame builder.
using namespace vok::frames;

// The fate a frame is meant to meet, in the terms of verdicts.tsv.
struct Expectation {
    std::string verdict;               // forwarded, tunnel, refused
    std::vector<std::string> counters; // the counters it moves besides enter
    std::string egress;                // "" when it is not transmitted
    std::string entry;                 // the scenario entry that handles it, "" for none
};

struct ExampleFrame {
    uint64_t ts_us;
    std::string dev; // the device that receives it
    Bytes bytes;
    Expectation expect;
};

// Every frame of the example, in time order (time stamps are distinct).
std::vector<ExampleFrame> home_router_traffic();

// The devices that receive frames, in the order of the scenario's captures.
const std::vector<std::string> &receiving_devices();

} // namespace vok::tools::gen
