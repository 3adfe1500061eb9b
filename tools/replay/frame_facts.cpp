/*
 * Reads a frame layer by layer into FrameFacts and turns the result into text for reports.
 * read_frame_facts stops at the first layer it cannot read and returns what it has so far, so an
 * empty ip or inner means that layer is absent or unreadable. One IPv4 reader serves both the
 * outer packet and the one inside L2TP. The text functions work from the stored facts alone.
 */
#include "replay/frame_facts.hpp"

#include <cstdio>

#include "replay/scenario.hpp"

namespace vok::tools {

namespace {

constexpr uint16_t l2tp_port = 1701;
constexpr uint16_t ppp_proto_ipv4 = 0x0021;

// Reads within the bytes it was given, and answers "no" past their end.
class Cursor {
public:
    explicit Cursor(std::span<const uint8_t> bytes) : b_(bytes) {}

    // Subtracts from the size instead of adding to `at`, so a large offset cannot wrap around and
    // pass.
    bool has(size_t at, size_t n) const { return at <= b_.size() && n <= b_.size() - at; }
    // The readers from here on check nothing themselves: call has() for the same range first.
    uint8_t u8(size_t at) const { return b_[at]; }
    uint16_t be16(size_t at) const { return static_cast<uint16_t>(b_[at] << 8 | b_[at + 1]); }
    uint32_t be32(size_t at) const { return uint32_t{be16(at)} << 16 | be16(at + 2); }
    std::span<const uint8_t> from(size_t at) const { return b_.subspan(at); }

private:
    std::span<const uint8_t> b_;
};

struct Ipv4Read {
    FlowKey key;
    bool fragment = false;
    std::span<const uint8_t> payload; // the transport header on
};

std::optional<Ipv4Read> read_ipv4(std::span<const uint8_t> packet)
{
    Cursor c(packet);
    if (!c.has(0, 20) || c.u8(0) >> 4 != 4)
        return std::nullopt;
    // The length counts 32-bit words: 0x45 gives 5 * 4 = 20 bytes, 0x46 gives 24.
    const size_t header = size_t{c.u8(0) & 0x0Fu} * 4;
    if (header < 20 || !c.has(0, header))
        return std::nullopt;
    Ipv4Read r;
    r.key.proto = c.u8(9);
    r.key.sip = c.be32(12);
    r.key.dip = c.be32(16);
    // Drops DF and the reserved bit, keeping MF (0x2000) and the 13-bit offset: 0x4000 is no
    // fragment, 0x2000 is a first fragment whose ports can still be read.
    const uint16_t frag = c.be16(6) & 0x3FFF;
    r.fragment = frag != 0;
    const bool first_fragment = (frag & 0x1FFF) == 0;
    r.payload = c.from(header);
    Cursor t(r.payload);
    if (first_fragment && (r.key.proto == proto_tcp || r.key.proto == proto_udp) && t.has(0, 4)) {
        r.key.sp = t.be16(0);
        r.key.dp = t.be16(2);
        r.key.has_ports = true;
    }
    return r;
}

// The IPv4 packet that an L2TP version 2 data message carries in PPP.
std::optional<FlowKey> read_l2tp_inner(std::span<const uint8_t> message)
{
    Cursor c(message);
    if (!c.has(0, 2))
        return std::nullopt;
    const uint16_t flags = c.be16(0);
    if ((flags & 0x8000) || (flags & 0x000F) != 2) // a control message, or not version 2
        return std::nullopt;
    // Flags, optional Length, the two ids, optional sequence numbers: 0x4002 gives 2 + 2 + 4 = 8.
    size_t at = 2 + ((flags & 0x4000) ? 2 : 0) + 4 + ((flags & 0x0800) ? 4 : 0);
    if (flags & 0x0200) {
        if (!c.has(at, 2))
            return std::nullopt;
        at += 2 + c.be16(at);
    }
    if (c.has(at, 2) && c.u8(at) == 0xFF && c.u8(at + 1) == 0x03)
        at += 2;
    uint16_t proto = 0;
    // The first byte of a two-byte protocol number is even, so an odd one means a one-byte field:
    // 21 reads as 0x0021, while 00 21 takes the branch below.
    if (c.has(at, 1) && (c.u8(at) & 1)) { // a compressed protocol field
        proto = c.u8(at);
        at += 1;
    } else if (c.has(at, 2)) {
        proto = c.be16(at);
        at += 2;
    }
    // When neither form fitted, proto is still 0 and is refused here.
    if (proto != ppp_proto_ipv4 || !c.has(at, 0))
        return std::nullopt;
    auto inner = read_ipv4(c.from(at));
    if (!inner)
        return std::nullopt;
    return inner->key;
}

std::string hex16(uint16_t v)
{
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%04x", v);
    return buf;
}

} // namespace

FrameFacts read_frame_facts(std::span<const uint8_t> frame)
{
    FrameFacts f;
    Cursor c(frame);
    if (!c.has(0, 14))
        return f;
    f.has_ethernet = true;
    std::copy(frame.begin(), frame.begin() + 6, f.dst.begin());
    std::copy(frame.begin() + 6, frame.begin() + 12, f.src.begin());
    f.ether_type = c.be16(12);
    size_t l3 = 14;
    if (f.ether_type == ether_type_8021q) {
        // A cut-off tag leaves ether_type at 0x8100 and vid empty.
        if (!c.has(14, 4))
            return f;
        f.vid = static_cast<uint16_t>(c.be16(14) & 0x0FFF);
        f.ether_type = c.be16(16);
        l3 = 18;
    }
    if (f.ether_type != ether_type_ipv4)
        return f;
    auto ip = read_ipv4(c.from(l3));
    if (!ip)
        return f;
    f.ip = ip->key;
    f.fragment = ip->fragment;
    // A first fragment has ports but only part of the message, so fragments are left out. The 8
    // bytes skipped are the UDP header.
    if (ip->key.proto == proto_udp && ip->key.has_ports && !ip->fragment &&
        (ip->key.sp == l2tp_port || ip->key.dp == l2tp_port) && ip->payload.size() >= 8)
        f.inner = read_l2tp_inner(ip->payload.subspan(8));
    return f;
}

std::string protocol_name(uint8_t proto)
{
    switch (proto) {
    case proto_tcp:
        return "tcp";
    case proto_udp:
        return "udp";
    case proto_icmp:
        return "icmp";
    default:
        return "proto " + std::to_string(proto);
    }
}

std::string format_flow(const FlowKey &flow)
{
    auto end = [&](uint32_t ip, uint16_t port) {
        return format_ipv4(ip) + (flow.has_ports ? ":" + std::to_string(port) : "");
    };
    return protocol_name(flow.proto) + " " + end(flow.sip, flow.sp) + " > " + end(flow.dip, flow.dp);
}

std::string describe_frame(const FrameFacts &facts)
{
    if (!facts.has_ethernet)
        return "(short frame)";
    if (facts.ip)
        return format_flow(*facts.ip) + (facts.fragment ? " fragment" : "");
    switch (facts.ether_type) {
    case ether_type_arp:
        return "arp";
    case ether_type_ipv6:
        return "ipv6";
    // Reached only when read_ipv4 refused the packet; otherwise ip is set and the flow was
    // returned above.
    case ether_type_ipv4:
        return "ipv4 (bad header)";
    default:
        return "ethertype " + hex16(facts.ether_type);
    }
}

} // namespace vok::tools
