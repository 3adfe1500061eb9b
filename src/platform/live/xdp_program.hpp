// The XDP program that steers a port's frames: IPv4 TCP and UDP frames, the
// only ones the engine can take, go to the port's AF_XDP sockets; every
// other frame (ARP above all, and frames whose VLAN tag the driver keeps
// beside the frame, which an AF_XDP socket would lose) passes on to the
// kernel's stack, where the port's packet socket sees it.
//
// The program is built from raw instructions (no compiler for BPF is
// needed) and attached through a BPF link: the kernel detaches it when the
// link's last file closes, so a crashed vok run leaves no program behind,
// and a port that already has an XDP program is refused, never taken over.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/live/live_result.hpp"

namespace vok::live {

struct BpfInsn {
    uint8_t code;
    uint8_t regs; // dst in the low nibble, src in the high nibble
    int16_t off;
    int32_t imm;
};

// What the program does with a candidate frame.
struct SteerTarget {
    int xsk_map_fd = -1;       // redirect into this XSKMAP by receive queue; -1: return `verdict`
    int verdict = 3;           // XDP_TX: lets a test run tell candidates from the rest
    int32_t vlan_kfunc_id = 0; // BTF id of bpf_xdp_metadata_rx_vlan_tag; 0: no metadata check
    bool udp_only = false;     // TCP is no candidate either (a sink that drops UDP)
};

// The program's instructions.
std::vector<BpfInsn> steer_program(const SteerTarget &target);

// The BTF id of a kernel function in /sys/kernel/btf/vmlinux, 0 when absent.
int32_t kernel_btf_func_id(const std::string &name);

class XdpSteer {
public:
    XdpSteer() = default;
    ~XdpSteer();
    XdpSteer(const XdpSteer &) = delete;
    XdpSteer &operator=(const XdpSteer &) = delete;

    // Loads the program for the interface and attaches it in driver mode
    // (`native`) or generic mode.  `queues` sockets may be registered.
    static Result attach(const std::string &ifname, int ifindex, unsigned queues, bool native,
                         XdpSteer &out);
    // Registers the AF_XDP socket that receives the queue's candidates.
    Result add_socket(unsigned queue, int xsk_fd);
    bool native() const { return native_; }

private:
    void close_all();

    int map_fd_ = -1;
    int prog_fd_ = -1;
    int link_fd_ = -1;
    bool native_ = false;
};

// Attaches a program to the interface in driver mode that drops IPv4 UDP
// frames and passes every other frame: a sink that costs the receiving
// side nothing but the XDP run (the rig's benchmark counts the drops in the
// driver's statistics).  The program stays while `link_fd` is open.
Result attach_udp_drop(const std::string &ifname, int ifindex, int &link_fd);

// Loads the program with `target` for a test run (not bound to a device),
// runs it on frame[0..len) and returns its verdict, or -errno.
int steer_test_run(const SteerTarget &target, const uint8_t *frame, uint32_t len);

} // namespace vok::live
