// The replay itself: captured frames fed to the engine in time order, each
// on the device it was captured on, and everything the engine did with
// them written out.
//
// Time: the platform's tick counter follows the capture time stamps at 100
// ticks a second, starting at 1 with the first frame (so that a last-use
// stamp of 0 still means "never"): jiffies = 1 + (ts - ts_first) / 10 ms.
// It never goes back, also when a capture is out of order.
//
// Outputs in the --out directory (written through OutputDir: they are put
// in place only when the run got to its end, exit_ok or
// exit_capture_unreadable):
//   <dev>.pcap      the frames the engine transmitted on each device
//   slowpath.pcap   every refused frame, exactly as the engine left it
//   verdicts.tsv    one line per frame (report.hpp)
//   ipc, pppox_stat the status texts as /proc/net/vok serves them at the end
//   log.txt         the engine's kernel log, set-up and unload included
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "replay/pcap_io.hpp"
#include "replay/report.hpp"
#include "replay/scenario.hpp"

namespace vok::tools {

// Exit codes of `vok replay`.
constexpr int exit_ok = 0;
constexpr int exit_run_failed = 1; // the engine refused the set-up, or output could not be written
constexpr int exit_bad_input = 2;  // a wrong scenario, argument or capture; nothing ran
// A capture could not be read to its end (cut in the middle of a record,
// say): the frames before the fault were replayed and their outputs
// written, the rest of that capture was not.
constexpr int exit_capture_unreadable = 3;

struct ReplayInput {
    size_t dev = 0;    // index into Scenario::devices (a real device)
    std::string label; // name of the capture in the verdicts' source column
    std::unique_ptr<CaptureReader> reader;
};

// A file the run reads, and how the command line or scenario named it.
struct ReadFile {
    std::filesystem::path path;
    std::string what;
};

struct ReplayOptions {
    std::optional<std::filesystem::path> out_dir;
    bool progress = false;
    // The scenario and capture files: no output replaces one, and the
    // tidying of out/ never removes one.
    std::vector<ReadFile> read_files;
};

// Runs the scenario over the inputs.  `summary` is filled in as far as the
// run got; `error` explains an exit code other than exit_ok.
int run_replay(const Scenario &scenario, std::vector<ReplayInput> inputs,
               const ReplayOptions &options, Summary &summary, std::string &error);

// Ticks of the platform clock for a frame captured at ts_us, given the
// first frame's time stamp and the ticks of the previous frame.
unsigned long ticks_at(uint64_t ts_us, uint64_t first_ts_us, unsigned long previous);

} // namespace vok::tools
