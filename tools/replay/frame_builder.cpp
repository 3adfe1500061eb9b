/*
 * Builds network frames from the inside out: each function returns a new byte vector that the
 * caller passes as payload to the next layer, for example tcp_segment, then ipv4_packet, then
 * ether_frame. Fields are appended in wire order through the big-endian helpers. A checksum field
 * starts as zero and is patched at its fixed offset once the bytes it covers are in place. TCP and
 * UDP need the same src and dst as the IP header around them, since their checksums cover those
 * addresses.
 */
#include "replay/frame_builder.hpp"

#include "platform/byteorder.hpp"

namespace vok::tools {

namespace {

void append(Bytes &out, std::span<const uint8_t> bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }

void append_be16(Bytes &out, uint16_t v)
{
    uint8_t b[2];
    store_be16(b, v);
    append(out, b);
}

void append_be32(Bytes &out, uint32_t v)
{
    uint8_t b[4];
    store_be32(b, v);
    append(out, b);
}

// Partial sum of the TCP/UDP pseudo-header.
uint32_t pseudo_header_sum(uint32_t src, uint32_t dst, uint8_t proto, size_t length)
{
    return (src >> 16) + (src & 0xFFFF) + (dst >> 16) + (dst & 0xFFFF) + proto +
           static_cast<uint32_t>(length);
}

} // namespace

uint16_t inet_checksum(std::span<const uint8_t> data, uint32_t sum)
{
    uint64_t acc = sum;
    size_t i = 0;
    for (; i + 1 < data.size(); i += 2)
        acc += load_be16(&data[i]);
    // An odd last byte counts as the high half of a word padded with zero: 01 02 03 sums to 0x0102
    // + 0x0300 = 0x0402, and the result is 0xFBFD.
    if (i < data.size())
        acc += static_cast<uint32_t>(data[i]) << 8;
    // One fold can carry again: 0x1FFFF becomes 0x10000, then 1.
    while (acc >> 16)
        acc = (acc & 0xFFFF) + (acc >> 16);
    return static_cast<uint16_t>(~acc);
}

Bytes ipv4_packet(const Ipv4Header &ip, std::span<const uint8_t> payload)
{
    Bytes out;
    out.reserve(20 + payload.size());
    out.push_back(0x45);
    out.push_back(ip.tos);
    append_be16(out, static_cast<uint16_t>(20 + payload.size()));
    append_be16(out, ip.id);
    append_be16(out, ip.frag);
    out.push_back(ip.ttl);
    out.push_back(ip.proto);
    append_be16(out, 0);
    append_be32(out, ip.src);
    append_be32(out, ip.dst);
    // Only the header is covered, so the checksum can be stored before the payload follows.
    store_be16(&out[10], inet_checksum(std::span(out).first(20)));
    append(out, payload);
    return out;
}

Bytes tcp_segment(uint32_t src, uint32_t dst, const TcpHeader &tcp,
                  std::span<const uint8_t> payload)
{
    Bytes out;
    append_be16(out, tcp.sport);
    append_be16(out, tcp.dport);
    append_be32(out, tcp.seq);
    append_be32(out, tcp.ack);
    // Data offset of five 32-bit words, the 20 bytes without options.
    out.push_back(5 << 4);
    out.push_back(tcp.flags);
    append_be16(out, tcp.window);
    append_be16(out, 0); // checksum
    append_be16(out, 0); // urgent pointer
    append(out, payload);
    store_be16(&out[16], inet_checksum(out, pseudo_header_sum(src, dst, ip_proto_tcp, out.size())));
    return out;
}

Bytes udp_datagram(uint32_t src, uint32_t dst, uint16_t sport, uint16_t dport,
                   std::span<const uint8_t> payload, bool with_checksum)
{
    Bytes out;
    append_be16(out, sport);
    append_be16(out, dport);
    append_be16(out, static_cast<uint16_t>(8 + payload.size()));
    append_be16(out, 0);
    append(out, payload);
    if (with_checksum) {
        uint16_t sum = inet_checksum(out, pseudo_header_sum(src, dst, ip_proto_udp, out.size()));
        // RFC 768: zero means "no checksum", so a computed zero goes out as all ones.
        store_be16(&out[6], sum == 0 ? 0xFFFF : sum);
    }
    return out;
}

Bytes icmp_echo(uint8_t type, uint16_t id, uint16_t seq, std::span<const uint8_t> payload)
{
    Bytes out{type, 0, 0, 0};
    append_be16(out, id);
    append_be16(out, seq);
    append(out, payload);
    store_be16(&out[2], inet_checksum(out));
    return out;
}

Bytes l2tp_ppp_message(const L2tpSession &session, std::span<const uint8_t> ipv4)
{
    constexpr uint8_t ppp_header[] = {0xFF, 0x03, 0x00, 0x21};
    // Version 2 sits in the low bits; 0x4000 announces the Length field, which makes the header 8
    // bytes instead of 6. With it, a 20-byte IPv4 packet gives a Length of 8 + 4 + 20 = 32.
    const uint16_t flags = static_cast<uint16_t>(0x0002 | (session.length_bit ? 0x4000 : 0));
    const size_t header_len = session.length_bit ? 8 : 6;
    Bytes out;
    append_be16(out, flags);
    if (session.length_bit)
        append_be16(out, static_cast<uint16_t>(header_len + sizeof ppp_header + ipv4.size()));
    append_be16(out, session.tunnel_id);
    append_be16(out, session.session_id);
    append(out, ppp_header);
    append(out, ipv4);
    return out;
}

Bytes ether_frame(const Mac &dst, const Mac &src, uint16_t type, std::span<const uint8_t> payload,
                  std::optional<uint16_t> tci)
{
    Bytes out;
    append(out, dst);
    append(out, src);
    if (tci) {
        append_be16(out, ether_type_8021q);
        append_be16(out, *tci);
    }
    append_be16(out, type);
    append(out, payload);
    return out;
}

Bytes arp_request(const Mac &sender_mac, uint32_t sender_ip, uint32_t target_ip)
{
    Bytes out;
    append_be16(out, 1);      // hardware: Ethernet
    append_be16(out, 0x0800); // protocol: IPv4
    out.push_back(6);
    out.push_back(4);
    append_be16(out, 1); // request
    append(out, sender_mac);
    append_be32(out, sender_ip);
    // The target's hardware address is what the request asks for, so it goes out as zeros.
    append(out, Mac{});
    append_be32(out, target_ip);
    return out;
}

} // namespace vok::tools
