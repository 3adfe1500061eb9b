// What the replay's reports say about a frame, read from its bytes with
// the same eyes as the engine: Ethernet with at most one 802.1Q tag, IPv4,
// the ports of TCP and UDP, and inside an L2TP data message over UDP port
// 1701 the IPv4 packet it carries in PPP.  Nothing here changes a frame
// or reads outside it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "frames/frame_builder.hpp"

namespace vok::tools {

// Frames come from the shared frame builder.
using namespace vok::frames;

// An IPv4 flow as a frame carries it (host order).  Ports are zero for
// protocols without ports and for fragments other than the first.
struct FlowKey {
    uint8_t proto = 0;
    uint32_t sip = 0;
    uint16_t sp = 0;
    uint32_t dip = 0;
    uint16_t dp = 0;
    bool has_ports = false;

    bool operator==(const FlowKey &) const = default;
    auto operator<=>(const FlowKey &) const = default;
};

struct FrameFacts {
    bool has_ethernet = false; // at least 14 bytes
    Mac dst{};
    Mac src{};
    uint16_t ether_type = 0;      // behind the tag, when tagged
    std::optional<uint16_t> vid;  // of the 802.1Q tag
    std::optional<FlowKey> ip;    // IPv4 (tagged or not)
    bool fragment = false;        // MF set or a fragment offset
    std::optional<FlowKey> inner; // the IPv4 packet inside an L2TP data message
};

FrameFacts read_frame_facts(std::span<const uint8_t> frame);

// "tcp 192.168.1.10:40001 > 198.19.1.80:80", "icmp 198.19.7.7 > 198.18.0.2",
// "proto 47 ..." for other protocols.
std::string format_flow(const FlowKey &flow);

// The flow of the frame (" fragment" behind it for a fragment), or its
// EtherType for anything else ("arp", "ipv6", "ethertype 0x88cc"), behind
// a VLAN tag if there is one; "(short frame)" below 14 bytes.
std::string describe_frame(const FrameFacts &facts);

std::string protocol_name(uint8_t proto);

} // namespace vok::tools
