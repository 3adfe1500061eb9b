// A replay scenario: the clients, devices, VLAN devices, routes, bridge
// entries, L2TP tunnels, connection entries and captures that `vok replay`
// builds on the platform model before it feeds the captured frames.
//
// The loader checks the whole file before anything runs: every key must be
// known, every value well formed, every name it refers to defined, and no
// connection, bridge address, device or route may appear twice.  A file
// with any problem gives no scenario, only the list of problems, each with
// the JSON path of the offending value.  docs/replay.md describes the
// format.
//
// The JSON reading is json_reader.hpp, the address notation
// address_text.hpp; this file holds the scenario's own rules.
//
// Values are kept numeric in host order here (192.168.1.10 is 0xC0A8010A,
// port 80 is 80); the records handed to the engine are built from them in
// network order (records.hpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "frames/frame_builder.hpp"
#include "replay/address_text.hpp"
#include "replay/json_reader.hpp"

namespace vok::tools {

// Frames come from the shared frame builder.
using namespace vok::frames;

struct Client {
    std::string name;
};

// A network device: a real device (which receives and transmits frames) or
// an 802.1Q VLAN device on top of one.  Real devices come first in
// Scenario::devices, in file order, then the VLAN devices.
struct NetDevice {
    std::string name;
    std::string path; // JSON path, for messages
    bool is_vlan = false;
    // real device
    Mac mac{};
    unsigned mtu = 1500;
    size_t client = 0; // index into Scenario::clients
    bool isbridge = false;
    bool enabled = true;
    // VLAN device
    size_t real = 0; // index of its real device
    uint16_t vid = 0;
};

struct Route {
    std::string path;
    uint32_t dst = 0;
    size_t dev = 0;
    Mac neigh{};
    uint32_t src = 0;
    unsigned hoplimit = 64;
};

struct BridgeEntry {
    std::string path;
    Mac ea{};
    size_t txifp = 0;
    uint16_t vid = 0;
    uint32_t action = 0;
};

struct L2tpTunnel {
    std::string name;
    std::string path;
    size_t dev = 0; // device the kernel's L2TP packets leave on
    uint32_t saddr = 0;
    uint32_t daddr = 0;
    uint16_t sport = 1701;
    uint16_t dport = 1701;
    uint16_t tunnel_id = 0;
    uint16_t session_id = 0;
    bool length_bit = false;
    uint8_t tos = 0;
};

struct Connection {
    std::string name; // may be empty
    std::string path;
    uint8_t proto = 0;
    uint32_t sip = 0;
    uint32_t dip = 0;
    uint16_t sp = 0;
    uint16_t dp = 0;
    uint32_t action = 0;
    uint32_t nat_ip = 0;
    uint16_t nat_port = 0;
    Mac dhost{};
    Mac shost{};
    std::optional<size_t> txif; // absent only for tunnel-bound entries
    uint16_t vid = 0;
    std::optional<Mac> brcp; // address of a bridge entry of the scenario
    Mac sa{};
    bool pppox_valid = false;
    std::optional<size_t> tunnel; // index into Scenario::l2tp
};

struct Capture {
    std::string path;
    size_t dev = 0;
    std::string file; // as written; relative names are taken from the scenario's directory
};

struct Scenario {
    std::string name;
    std::string description;
    std::vector<std::pair<std::string, std::string>> settings;
    std::vector<Client> clients;
    std::vector<NetDevice> devices;
    std::vector<Route> routes;
    std::vector<BridgeEntry> bridge;
    std::vector<L2tpTunnel> l2tp;
    std::vector<Connection> connections;
    std::vector<Capture> captures;

    // Index of the device with that name, or nothing.
    std::optional<size_t> device_index(std::string_view wanted) const;
};

struct LoadResult {
    std::optional<Scenario> scenario; // set only when problems is empty
    ProblemList problems;
};

// The largest scenario taken, in bytes.  The reader's memory stays within
// a small multiple of the text's size (json_reader.hpp).
constexpr size_t scenario_size_max = 16u << 20;

// Checks and converts a scenario given as JSON text.  Text longer than
// scenario_size_max is refused unread.
LoadResult load_scenario(std::string_view json_text);

// Reads a scenario's text from `in`, up to scenario_size_max bytes: false
// with `what` set when there is more (as from /dev/zero) or reading fails.
bool read_scenario_text(std::istream &in, std::string &text, std::string &what);

// "file: $.path: what", one problem per line.
std::string format_problems(std::string_view origin, const ProblemList &problems);

// The action bits by name: "tag", "strip", "snat", "dnat".
std::optional<uint32_t> action_bit(std::string_view name);

} // namespace vok::tools
