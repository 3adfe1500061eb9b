// What `vok status` shows of a running vok run, as text for people and as
// JSON for scripts, both made from one record; and the rates that
// `vok status --watch` prints between two JSON answers.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace vok::live {

struct PortStatus {
    std::string port;
    std::string twin;
    bool up = false;
    // In the order they are shown: "rx", "fast", "slow", ...
    std::vector<std::pair<std::string, uint64_t>> counters;
    // Frames the port lost, by cause ("ring_drops", ...); a line of its own.
    std::vector<std::pair<std::string, uint64_t>> lost;
};

struct RunStatus {
    std::string name;
    std::string ipc_text;   // /proc/net/vok/ipc
    std::string pppox_text; // /proc/net/vok/pppox_stat
    std::vector<PortStatus> ports;
    std::string agent_text;
};

// The two status texts, then two lines per port (its counters, and what it
// lost) and the agent's lines.
std::string status_text(const RunStatus &s);

// {"name", "counters": {NAME: N, ...}, "ipc_entries", "ports": [{"port",
// "twin", "up", COUNTER: N, ..., "lost": {CAUSE: N, ...}}], "agent", "ipc",
// "pppox_stat"}.  The
// counters are those of the ipc text, in its order.
std::string status_json(const RunStatus &s);

// The forwarding counters of an ipc text ("\tNAME : N" lines), in order.
std::vector<std::pair<std::string, long long>> ipc_counters(const std::string &ipc_text);

// The rates per second of every counter that moved between two answers of
// status_json, `seconds` apart, as lines for a terminal.  An answer that is
// not valid JSON gives an empty string and sets `error`.
std::string watch_rates(const std::string &before_json, const std::string &after_json,
                        double seconds, std::string &error);

} // namespace vok::live
