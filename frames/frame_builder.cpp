/*
 * Builds test packets as byte vectors, with every multi-byte field written high byte first. Data
 * passes from the innermost layer outwards: a transport segment becomes the payload of an IPv4
 * packet, which becomes the payload of an Ethernet frame or, behind a PPP header, of an L2TP
 * message. The spec-based builders at the end only copy fields into the lower-level ones. Each
 * checksum is computed over the assembled bytes while its own field still holds zero, and is then
 * patched in at its fixed offset.
 */
#include "frames/frame_builder.hpp"

#include <cstring>

namespace vok::frames {

namespace {

void append(Bytes &out, std::span<const uint8_t> bytes)
{
    out.insert(out.end(), bytes.begin(), bytes.end());
}

void put_be16(uint8_t *p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

void append_be16(Bytes &out, uint16_t v)
{
    uint8_t b[2];
    put_be16(b, v);
    append(out, b);
}

void append_be32(Bytes &out, uint32_t v)
{
    append_be16(out, static_cast<uint16_t>(v >> 16));
    append_be16(out, static_cast<uint16_t>(v));
}

uint16_t get_be16(const uint8_t *p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

Bytes padded(Bytes b)
{
    // IPv4 and TCP state their header length in 32-bit words, so options are filled with zero
    // bytes to a multiple of four: 5 bytes become 8.
    while (b.size() % 4)
        b.push_back(0);
    return b;
}

// Partial sum of the TCP/UDP pseudo-header.
uint32_t pseudo_header_sum(uint32_t src, uint32_t dst, uint8_t proto, size_t length)
{
    // The sum is left unfolded; it fits easily in 32 bits, and ones_sum folds the carries after
    // adding the data.
    return (src >> 16) + (src & 0xFFFF) + (dst >> 16) + (dst & 0xFFFF) + proto +
           static_cast<uint32_t>(length);
}

// ICMP has no ports, so sport and dport serve as the echo identifier and sequence number. For a
// protocol without a case here the payload follows the IPv4 header directly.
Bytes transport_of(const Ipv4Spec &ip)
{
    switch (ip.proto) {
    case proto_tcp:
        return tcp_segment(
            ip.saddr, ip.daddr,
            {ip.sport, ip.dport, ip.seq, ip.ack, ip.tcp_flags, ip.window, ip.tcp_options},
            ip.payload);
    case proto_udp:
        return udp_datagram(ip.saddr, ip.daddr, ip.sport, ip.dport, ip.payload, ip.udp_checksum);
    case proto_icmp:
        return icmp_echo(ip.icmp_type, ip.sport, ip.dport, ip.payload, ip.icmp_code);
    default:
        return ip.payload;
    }
}

} // namespace

// Adds the data as big-endian 16-bit words to start, which may itself exceed 16 bits. A last odd
// byte counts as the high half of a word padded with zero: 01 02 03 gives 0x0102 + 0x0300 =
// 0x0402.
uint16_t ones_sum(const uint8_t *p, size_t n, uint32_t start)
{
    uint64_t sum = start;
    for (size_t i = 0; i + 1 < n; i += 2)
        sum += get_be16(p + i);
    if (n % 2)
        sum += uint32_t{p[n - 1]} << 8;
    // One fold can carry again, hence the loop: 0x1FFFF becomes 0x10000, then 0x0001.
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<uint16_t>(sum);
}

uint16_t inet_checksum(std::span<const uint8_t> data, uint32_t sum)
{
    return static_cast<uint16_t>(~ones_sum(data.data(), data.size(), sum));
}

// Returns the integer whose bytes in memory are in network order, whatever the host's byte order.
// On a little-endian host 0xC6120001 comes back as 0x010012C6.
uint32_t wire32(uint32_t host_value)
{
    uint8_t b[4];
    put_be16(b, static_cast<uint16_t>(host_value >> 16));
    put_be16(b + 2, static_cast<uint16_t>(host_value));
    uint32_t v;
    std::memcpy(&v, b, sizeof v);
    return v;
}

uint16_t wire16(uint16_t host_value)
{
    uint8_t b[2];
    put_be16(b, host_value);
    uint16_t v;
    std::memcpy(&v, b, sizeof v);
    return v;
}

Bytes ipv4_packet(const Ipv4Header &ip, std::span<const uint8_t> payload)
{
    const Bytes options = padded(ip.options);
    const size_t hlen = 20 + options.size();
    Bytes out;
    out.reserve(hlen + payload.size());
    // Without options this byte is 0x45 for version 4. A given ihl replaces only the stated
    // length; the options and the checksum below still follow the real one.
    out.push_back(static_cast<uint8_t>((ip.version << 4) | (ip.ihl ? *ip.ihl : hlen / 4)));
    out.push_back(ip.tos);
    append_be16(out, static_cast<uint16_t>(hlen + payload.size()));
    append_be16(out, ip.id);
    append_be16(out, ip.frag);
    out.push_back(ip.ttl);
    out.push_back(ip.proto);
    append_be16(out, 0);
    append_be32(out, ip.src);
    append_be32(out, ip.dst);
    append(out, options);
    // The IPv4 checksum covers the header alone, so it is written before the payload is appended.
    put_be16(&out[10], inet_checksum(std::span(out).first(hlen)));
    append(out, payload);
    return out;
}

Bytes tcp_segment(uint32_t src, uint32_t dst, const TcpHeader &tcp, std::span<const uint8_t> payload)
{
    const Bytes options = padded(tcp.options);
    Bytes out;
    append_be16(out, tcp.sport);
    append_be16(out, tcp.dport);
    append_be32(out, tcp.seq);
    append_be32(out, tcp.ack);
    // The data offset sits in the upper four bits: 3 option bytes are padded to 4, and 24 / 4 = 6
    // gives 0x60. Four bits hold at most 15 words, which leaves room for 40 bytes of options.
    out.push_back(static_cast<uint8_t>(((20 + options.size()) / 4) << 4));
    out.push_back(tcp.flags);
    append_be16(out, tcp.window);
    append_be16(out, 0); // checksum
    append_be16(out, 0); // urgent pointer
    append(out, options);
    append(out, payload);
    put_be16(&out[16], inet_checksum(out, pseudo_header_sum(src, dst, proto_tcp, out.size())));
    return out;
}

Bytes udp_datagram(uint32_t src, uint32_t dst, uint16_t sport, uint16_t dport,
                   std::span<const uint8_t> payload, bool with_checksum)
{
    Bytes out;
    append_be16(out, sport);
    append_be16(out, dport);
    append_be16(out, static_cast<uint16_t>(8 + payload.size()));
    // This zero stays when with_checksum is false.
    append_be16(out, 0);
    append(out, payload);
    if (with_checksum) {
        uint16_t sum = inet_checksum(out, pseudo_header_sum(src, dst, proto_udp, out.size()));
        // RFC 768: zero means "no checksum", so a computed zero goes out as all ones.
        put_be16(&out[6], sum == 0 ? 0xFFFF : sum);
    }
    return out;
}

Bytes icmp_echo(uint8_t type, uint16_t id, uint16_t seq, std::span<const uint8_t> payload,
                uint8_t code)
{
    Bytes out{type, code, 0, 0};
    append_be16(out, id);
    append_be16(out, seq);
    append(out, payload);
    put_be16(&out[2], inet_checksum(out));
    return out;
}

// The flag word decides which optional fields are present. The payload is not appended; its size
// is needed only for the length field.
Bytes l2tp_header(const L2tpHeader &h, size_t payload_len)
{
    const bool with_length = h.flags & 0x4000, with_sequence = h.flags & 0x0800,
               with_offset = h.flags & 0x0200;
    // Six bytes for flags, tunnel and session are always there. With only the length bit set the
    // header is 8 bytes, and the length field counts them too.
    const size_t header_len = 6 + (with_length ? 2 : 0) + (with_sequence ? 4 : 0) +
                              (with_offset ? 4 : 0);
    Bytes out;
    append_be16(out, h.flags);
    // A length given in h goes out unchanged, even if it disagrees with the real size.
    if (with_length)
        append_be16(out, h.length ? *h.length : static_cast<uint16_t>(header_len + payload_len));
    append_be16(out, h.tunnel_id);
    append_be16(out, h.session_id);
    if (with_sequence) {
        append_be16(out, h.ns);
        append_be16(out, h.nr);
    }
    if (with_offset) {
        // An offset size of 2, then the two padding bytes it announces: the 4 bytes counted in
        // header_len.
        append_be16(out, 2);
        append_be16(out, 0);
    }
    return out;
}

Bytes l2tp_ppp_message(const L2tpSession &session, std::span<const uint8_t> ipv4)
{
    // PPP address and control bytes, then protocol 0x0021 for IPv4.
    constexpr uint8_t ppp_header[] = {0xFF, 0x03, 0x00, 0x21};
    L2tpHeader h;
    // The low bits carry L2TP version 2.
    h.flags = static_cast<uint16_t>(0x0002 | (session.length_bit ? 0x4000 : 0));
    h.tunnel_id = session.tunnel_id;
    h.session_id = session.session_id;
    Bytes out = l2tp_header(h, sizeof ppp_header + ipv4.size());
    append(out, ppp_header);
    append(out, ipv4);
    return out;
}

Bytes ether_frame(const Mac &dst, const Mac &src, std::span<const uint16_t> tags, uint16_t type,
                  std::span<const uint8_t> payload)
{
    Bytes out;
    append(out, dst);
    append(out, src);
    // The first tag ends up outermost; the type of the payload follows the last one.
    for (uint16_t tci : tags) {
        append_be16(out, ether_type_8021q);
        append_be16(out, tci);
    }
    append_be16(out, type);
    append(out, payload);
    return out;
}

Bytes ether_frame(const Mac &dst, const Mac &src, uint16_t type, std::span<const uint8_t> payload,
                  std::optional<uint16_t> tci)
{
    if (tci)
        return ether_frame(dst, src, std::span(&*tci, 1), type, payload);
    return ether_frame(dst, src, std::span<const uint16_t>{}, type, payload);
}

Bytes arp_request(const Mac &sender_mac, uint32_t sender_ip, uint32_t target_ip)
{
    Bytes out;
    append_be16(out, 1);               // hardware: Ethernet
    append_be16(out, ether_type_ipv4); // protocol: IPv4
    out.push_back(6);
    out.push_back(4);
    append_be16(out, 1); // request
    append(out, sender_mac);
    append_be32(out, sender_ip);
    // The target's hardware address is what the request asks for, so it is all zero.
    append(out, Mac{});
    append_be32(out, target_ip);
    return out;
}

Bytes build_ipv4(const Ipv4Spec &ip)
{
    Ipv4Header h;
    h.src = ip.saddr;
    h.dst = ip.daddr;
    h.proto = ip.proto;
    h.tos = ip.tos;
    h.ttl = ip.ttl;
    h.id = ip.id;
    h.frag = ip.frag;
    h.version = ip.version;
    h.ihl = ip.ihl;
    h.options = ip.options;
    return ipv4_packet(h, transport_of(ip));
}

Bytes build_ether(const EtherSpec &eth, const Bytes &payload)
{
    return ether_frame(eth.dst, eth.src, eth.tags, eth.type, payload);
}

Bytes build_frame(const EtherSpec &eth, const Ipv4Spec &ip)
{
    return build_ether(eth, build_ipv4(ip));
}

// Offset of the payload in a frame from build_ether: two tags give 14 + 8 = 22.
size_t l3_offset(const EtherSpec &eth) { return 14 + 4 * eth.tags.size(); }

} // namespace vok::frames
