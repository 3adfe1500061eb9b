/*
 * Builds test packets from plain specs, and separately judges finished packets and compares
 * buffers and counters with earlier copies. build_frame puts the Ethernet header in front of what
 * build_ipv4 returns, which in turn joins the IPv4 header to the bytes of build_transport.
 * Checksums go in last, because each sum covers fields written before it. Builder and checkers
 * share ones_sum: the builder stores the complement of a sum taken with the checksum field at
 * zero, so the checker's sum over the same bytes, field included, comes to 0xffff.
 */
#include "support/frame_builder.hpp"

#include <cstring>
#include <sstream>

#include "platform/skbuff.h"
#include "status/counters.hpp"

namespace vok::test {

namespace {

void put16(Bytes &b, size_t at, uint16_t v)
{
    b[at] = static_cast<uint8_t>(v >> 8);
    b[at + 1] = static_cast<uint8_t>(v);
}

void put32(Bytes &b, size_t at, uint32_t v)
{
    put16(b, at, static_cast<uint16_t>(v >> 16));
    put16(b, at + 2, static_cast<uint16_t>(v));
}

uint16_t get16(const uint8_t *p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

Bytes padded(Bytes b)
{
    // Header lengths are stored in 4-byte words: 5 option bytes grow to 8, while an empty or
    // already aligned list stays as it is.
    while (b.size() % 4)
        b.push_back(0);
    return b;
}

// Sum of the pseudo-header of a segment of `seg_len` bytes.
uint32_t pseudo_header_sum(const uint8_t *iph, size_t seg_len)
{
    // Reads both addresses (bytes 12 to 19) and the protocol (byte 9) from the header, so these
    // must be written before a transport checksum is computed.
    uint32_t sum = 0;
    for (size_t i = 12; i < 20; i += 2)
        sum += get16(iph + i);
    sum += iph[9];
    sum += static_cast<uint32_t>(seg_len);
    return sum;
}

// With no bytes to add, ones_sum only folds the start value; the cast drops the upper bits that ~
// sets after promotion to int.
uint16_t folded_complement(uint32_t sum) { return static_cast<uint16_t>(~ones_sum(nullptr, 0, sum)); }

Bytes build_transport(const Ipv4Spec &ip)
{
    Bytes t;
    switch (ip.proto) {
    case proto_tcp: {
        Bytes opts = padded(ip.tcp_options);
        t.assign(20 + opts.size(), 0);
        put16(t, 0, ip.sport);
        put16(t, 2, ip.dport);
        put32(t, 4, ip.seq);
        put32(t, 8, ip.ack);
        // Data offset in words, in the upper four bits: no options give 5 and 0x50, four option
        // bytes give 6 and 0x60. The field ends at 15 words, so at most 40 option bytes fit.
        t[12] = static_cast<uint8_t>(((20 + opts.size()) / 4) << 4);
        t[13] = ip.tcp_flags;
        put16(t, 14, ip.window);
        std::copy(opts.begin(), opts.end(), t.begin() + 20);
        break;
    }
    case proto_udp:
        t.assign(8, 0);
        put16(t, 0, ip.sport);
        put16(t, 2, ip.dport);
        put16(t, 4, static_cast<uint16_t>(8 + ip.payload.size()));
        break;
    case proto_icmp:
        t.assign(8, 0);
        t[0] = ip.icmp_type;
        t[1] = ip.icmp_code;
        put16(t, 4, ip.sport); // identifier
        put16(t, 6, ip.dport); // sequence
        break;
    // Other protocols get no transport header; the payload directly follows the IPv4 header.
    default:
        break;
    }
    t.insert(t.end(), ip.payload.begin(), ip.payload.end());
    return t;
}

// Fills the transport checksum of a packet whose IPv4 header is complete.
void fill_transport_checksum(Bytes &pkt, size_t hlen, const Ipv4Spec &ip)
{
    // The segment runs to the end of the packet, and its checksum field is still zero from
    // build_transport, as the sums below require.
    const size_t seg = pkt.size() - hlen;
    uint8_t *th = pkt.data() + hlen;
    switch (ip.proto) {
    case proto_tcp:
        put16(pkt, hlen + 16, folded_complement(
                                  ones_sum(th, seg, pseudo_header_sum(pkt.data(), seg))));
        break;
    case proto_udp:
        if (ip.udp_checksum) {
            uint16_t c = folded_complement(ones_sum(th, seg, pseudo_header_sum(pkt.data(), seg)));
            // Zero in this field means "no checksum", so a computed zero is sent as 0xffff, which
            // is equal to it in one's-complement arithmetic.
            put16(pkt, hlen + 6, c == 0 ? 0xffff : c);
        }
        break;
    case proto_icmp:
        // The ICMP checksum covers the message alone, without a pseudo-header.
        put16(pkt, hlen + 2, folded_complement(ones_sum(th, seg)));
        break;
    default:
        break;
    }
}

} // namespace

uint32_t wire32(uint32_t host_value)
{
    uint8_t b[4] = {static_cast<uint8_t>(host_value >> 24), static_cast<uint8_t>(host_value >> 16),
                    static_cast<uint8_t>(host_value >> 8), static_cast<uint8_t>(host_value)};
    uint32_t v;
    std::memcpy(&v, b, sizeof v);
    return v;
}

uint16_t wire16(uint16_t host_value)
{
    uint8_t b[2] = {static_cast<uint8_t>(host_value >> 8), static_cast<uint8_t>(host_value)};
    uint16_t v;
    std::memcpy(&v, b, sizeof v);
    return v;
}

uint16_t ones_sum(const uint8_t *p, size_t n, uint32_t start)
{
    uint64_t sum = start;
    for (size_t i = 0; i + 1 < n; i += 2)
        sum += get16(p + i);
    // An odd last byte counts as the high half of a word: 0xfe adds 0xfe00.
    if (n % 2)
        sum += uint32_t{p[n - 1]} << 8;
    // One fold can carry again, hence the loop: 0x1ffff becomes 0x10000, then 1.
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<uint16_t>(sum);
}

Bytes build_ipv4(const Ipv4Spec &ip)
{
    Bytes opts = padded(ip.options);
    const size_t hlen = 20 + opts.size();
    Bytes pkt(hlen, 0);
    // An explicit ihl changes only this field; the layout and both checksums go on using the real
    // hlen, so a test can make a header that lies about its length.
    pkt[0] = static_cast<uint8_t>((ip.version << 4) | (ip.ihl ? *ip.ihl : hlen / 4));
    pkt[1] = ip.tos;
    pkt[6] = static_cast<uint8_t>(ip.frag >> 8);
    pkt[7] = static_cast<uint8_t>(ip.frag);
    put16(pkt, 4, ip.id);
    pkt[8] = ip.ttl;
    pkt[9] = ip.proto;
    put32(pkt, 12, ip.saddr);
    put32(pkt, 16, ip.daddr);
    std::copy(opts.begin(), opts.end(), pkt.begin() + 20);

    Bytes t = build_transport(ip);
    pkt.insert(pkt.end(), t.begin(), t.end());
    // The total length must be in place before the header checksum on the next line, which covers
    // it.
    put16(pkt, 2, static_cast<uint16_t>(pkt.size()));
    put16(pkt, 10, folded_complement(ones_sum(pkt.data(), hlen)));
    fill_transport_checksum(pkt, hlen, ip);
    return pkt;
}

Bytes build_ether(const EtherSpec &eth, const Bytes &payload)
{
    Bytes f(eth.dst.begin(), eth.dst.end());
    f.insert(f.end(), eth.src.begin(), eth.src.end());
    // Each tag takes four bytes, 0x8100 and the tag control, and pushes the real type back; two
    // tags put the payload at offset 22.
    for (uint16_t tci : eth.tags) {
        f.push_back(0x81);
        f.push_back(0x00);
        f.push_back(static_cast<uint8_t>(tci >> 8));
        f.push_back(static_cast<uint8_t>(tci));
    }
    f.push_back(static_cast<uint8_t>(eth.type >> 8));
    f.push_back(static_cast<uint8_t>(eth.type));
    f.insert(f.end(), payload.begin(), payload.end());
    return f;
}

Bytes build_frame(const EtherSpec &eth, const Ipv4Spec &ip) { return build_ether(eth, build_ipv4(ip)); }

size_t l3_offset(const EtherSpec &eth) { return 14 + 4 * eth.tags.size(); }

const char *to_string(Csum c)
{
    switch (c) {
    case Csum::valid:
        return "valid";
    case Csum::invalid:
        return "invalid";
    case Csum::absent:
        return "absent";
    case Csum::truncated:
        return "truncated";
    }
    return "?";
}

Csum ipv4_header_csum(const uint8_t *iph, size_t avail)
{
    if (avail < 20)
        return Csum::truncated;
    const size_t hlen = size_t{iph[0] & 0x0fu} * 4;
    // A length field below 5 words is reported as truncated too, not as invalid.
    if (hlen < 20 || hlen > avail)
        return Csum::truncated;
    return ones_sum(iph, hlen) == 0xffff ? Csum::valid : Csum::invalid;
}

Csum transport_csum(const uint8_t *iph, size_t avail)
{
    if (ipv4_header_csum(iph, avail) == Csum::truncated)
        return Csum::truncated;
    // Only a truncated header stops the check; a wrong header checksum does not, so the two
    // results can be tested apart.
    const size_t hlen = size_t{iph[0] & 0x0fu} * 4;
    const size_t total = get16(iph + 2);
    // Bytes behind the total length, such as Ethernet padding, are left out of the sum.
    if (total < hlen || total > avail)
        return Csum::truncated;
    const size_t seg = total - hlen;
    const uint8_t *th = iph + hlen;
    const size_t min_len = iph[9] == proto_tcp ? 20 : 8;
    if (seg < min_len)
        return Csum::truncated;
    if (iph[9] == proto_udp && get16(th + 6) == 0)
        return Csum::absent;
    // ICMP and other protocols end up here as invalid, whatever their bytes.
    if (iph[9] != proto_tcp && iph[9] != proto_udp)
        return Csum::invalid;
    return ones_sum(th, seg, pseudo_header_sum(iph, seg)) == 0xffff ? Csum::valid : Csum::invalid;
}

Bytes skb_bytes(const struct sk_buff *skb) { return Bytes(skb->data, skb->data + skb->len); }

FrameSnapshot::FrameSnapshot(const struct sk_buff *skb)
    : data_(skb->data), len_(skb->len), bytes_(skb_bytes(skb))
{
}

std::string FrameSnapshot::differences(const struct sk_buff *skb) const
{
    std::ostringstream out;
    if (skb->data != data_)
        out << "data pointer moved by " << (skb->data - data_) << "; ";
    if (skb->len != len_)
        out << "length " << len_ << " -> " << skb->len << "; ";
    // Compares from the old start, so a moved data pointer does not make every byte look changed,
    // and stops at the end of the buffer. The snapshot keeps a raw pointer, so the buffer must
    // still exist.
    const size_t n = std::min<size_t>(len_, skb->end - data_);
    for (size_t i = 0; i < n; i++)
        if (data_[i] != bytes_[i]) {
            out << "byte " << i << " 0x" << std::hex << int{bytes_[i]} << " -> 0x"
                << int{data_[i]} << std::dec << "; ";
        }
    return out.str();
}

CounterSnapshot::CounterSnapshot() { std::memcpy(before_.data(), vok_hit_cnt, sizeof vok_hit_cnt); }

int64_t CounterSnapshot::delta(unsigned pos) const
{
    // Widened before subtracting, so a counter that went from 5 to 3 gives -2.
    return int64_t{vok_hit_cnt[pos]} - int64_t{before_[pos]};
}

std::string CounterSnapshot::moved() const
{
    std::string out;
    for (unsigned i = 0; i < VOK_HIT_COUNTERS; i++) {
        int64_t d = delta(i);
        if (d == 0)
            continue;
        if (!out.empty())
            out += ' ';
        out += vok_hit_names[i];
        // Only the plus sign is added here; to_string brings its own minus.
        out += d > 0 ? "+" : "";
        out += std::to_string(d);
    }
    return out;
}

} // namespace vok::test
