// `vok run`: the engine on real interfaces.
//
// vok run owns the given ports: a packet socket on each receives every
// frame and hands it to `forward`; a refused frame is written, exactly as
// it was refused, to the port's TAP twin, which carries the kernel's IP
// configuration for the port.  Frames the kernel sends on a twin leave on
// its port.  An nft netdev ingress chain keeps the port's own stack from
// seeing the frames too.  The connection agent fills the connection cache
// from the kernel's connection tracking.
//
// One thread does everything: every `forward`, every table change, the
// netlink events, the status socket and the signals meet in one epoll loop.
#pragma once

#include <string>
#include <vector>

#include "platform/live/packet_port.hpp"

namespace vok::live {

struct PortArg {
    std::string port;
    std::string twin; // empty: "vt-" + port
};

// An 802.1Q VLAN that vok run serves on one of its ports: tagged frames of
// the VLAN go, untagged, to the VLAN's own twin, and what the kernel sends
// on that twin leaves the port tagged.
struct VlanArg {
    std::string port;
    uint16_t vid = 0; // 1 to 4094
    std::string twin; // empty: "vt-" + port + "." + vid
};

struct RunOptions {
    std::vector<PortArg> ports;
    std::vector<VlanArg> vlans;
    std::string name = "vok"; // status socket /run/vok/<name>.sock, nft table netdev <name>
    bool move_config = true;  // move the ports' IPv4 addresses and routes to the twins
    PortRingConfig ring;
    // Threads that send the ports' frames (each sends a lane of every
    // port); 0: the forwarding thread sends itself; -1: default_tx_threads.
    int tx_threads = -1;
    // The nice value of the forwarding and sender threads: the kernel's
    // own forwarding runs in softirq, ahead of every process, and vok run
    // does its work; a value it may not set is logged and the run goes on.
    int nice = -10;
    // The forwarding thread runs as a batch thread, whose wake-ups do not
    // preempt the kernel threads that fill its rings, except while the
    // rings drop frames for want of room (WakePolicy).
    bool batch_sched = false;
};

// The default number of sender threads: none when the process may run on
// one CPU only (the forwarding thread sends), else half of the CPUs it may
// run on besides the forwarding thread's (at least one, at most six).
int default_tx_threads();

// Parses "PORT" or "PORT=TWIN".
bool parse_port_arg(const std::string &text, PortArg &out);
// The twin's name for a port_arg: its own, or "vt-" + port when that fits.
std::string twin_name_of(const PortArg &port_arg);
// Parses "PORT:VID" or "PORT:VID=TWIN".
bool parse_vlan_arg(const std::string &text, VlanArg &out);
// The VLAN twin's name: its own, or "vt-PORT.VID" when that fits.
std::string twin_name_of(const VlanArg &vlan_arg);

// Runs until SIGINT or SIGTERM; returns the process exit status (0 after a
// clean stop, 1 when it could not start or had to stop on a fault).
int live_run(const RunOptions &opt);

} // namespace vok::live
