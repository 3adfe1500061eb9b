// libFuzzer target: arbitrary frames through the L2TP receive
// classification and, when it claims them, the tunnel-receive path.
//
// Input layout (what follows the header is the frame itself):
//   byte 0    flags, see below
//   byte 1    head room of the receive buffer
//   byte 2    connection action (low 4 bits)
//   byte 3    VLAN id of the connection (and of the VLAN device registered)
//   bytes 4-7 translated address, bytes 8-9 translated port (as stored)
//   bytes 10- the frame
//
// So that the fuzzer can reach past the bound-session check and the
// connection lookup, the run binds an L2TP session whose peer is the
// frame's own outer source (flag bind_sender) and adds a connection entry
// for the inner five-tuple found where a plain reading of the headers puts
// it (flag add_connection); both readings are the target's own, not the
// engine's.
//
// Properties checked on every input (a failure aborts):
//   - no crash, no access outside the buffer (AddressSanitizer; the frame
//     is classified in a heap copy of exactly its length);
//   - the classifier leaves its offset cell alone when it refuses, and
//     names an offset inside the frame when it claims;
//   - a refused frame comes back unchanged: bytes, length, data pointer;
//   - a forwarded frame is the inner packet behind a new 14- or 18-byte
//     header, sent once, and valid IPv4 and TCP/UDP checksums stay valid;
//   - no packet is left without an owner, no route reference is held.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fastpath/tunnel_rx.hpp"
#include "fuzz_support.hpp"
#include "pppox/l2tp_assoc.hpp"
#include "pppox/l2tp_ops.hpp"

namespace {

using vok::fuzz::be16;
using vok::fuzz::Bytes;
using vok::fuzz::fail;
using vok::fuzz::sent;
using vok::test::Csum;

constexpr size_t header_len = 10;

enum Flag : uint8_t {
    bind_sender = 0x01,
    add_connection = 0x02,
    ppp_short_form = 0x04, // the bound session's PPP header is 00 21
};

// A plain reading of the outer headers: where the outer IPv4 header and the
// inner packet would be if the frame were an L2TP data frame.
struct Reading {
    size_t ip = 0;    // 0: no IPv4 header
    size_t inner = 0; // 0: no inner packet
};

Reading read_frame(const Bytes &f)
{
    Reading r;
    if (f.size() < 14)
        return r;
    size_t l3 = 14;
    uint16_t type = be16(&f[12]);
    if (type == 0x8100 && f.size() >= 18) {
        l3 = 18;
        type = be16(&f[16]);
    }
    if (type != 0x0800 || f.size() < l3 + 20)
        return r;
    r.ip = l3;
    const size_t udp = l3 + size_t{f[l3] & 0x0fu} * 4;
    if (f.size() < udp + 8 + 2)
        return r;
    const uint16_t flags = be16(&f[udp + 8]);
    const size_t l2tp_len = 6 + ((flags & 0x4000) ? 2 : 0) + ((flags & 0x0800) ? 4 : 0) +
                            ((flags & 0x0200) ? 4 : 0);
    const size_t inner = udp + 8 + l2tp_len + 4;
    if (f.size() >= inner + 24)
        r.inner = inner;
    return r;
}

void bind_frame_sender(vok_t *vi, const Bytes &f, const Reading &r, uint8_t flags)
{
    if (!r.ip || f.size() < r.ip + size_t{f[r.ip] & 0x0fu} * 4 + 4)
        return;
    const uint8_t *ip = &f[r.ip];
    const uint8_t *udp = ip + size_t{ip[0] & 0x0fu} * 4;
    vok_l2tp_tunnel_t rec{};
    memcpy(&rec.saddr, ip + 16, 4); // our end is the frame's destination
    memcpy(&rec.daddr, ip + 12, 4);
    memcpy(&rec.sport, udp + 2, 2);
    memcpy(&rec.dport, udp, 2);
    rec.proto = 17;
    rec.l2tp_flags = vok::test::wire16(0x0002);
    rec.l2tp_hdr_len = 6;
    if (flags & ppp_short_form) {
        rec.ppp_hdr[1] = 0x21;
        rec.ppp_hdr_len = 2;
    } else {
        const uint8_t ppp[4] = {0xff, 0x03, 0x00, 0x21};
        memcpy(rec.ppp_hdr, ppp, sizeof ppp);
        rec.ppp_hdr_len = 4;
    }
    // The connection the session is bound to: any entry will do.
    vok_ipc_t up{};
    up.sip = 0x01010101;
    up.dip = 0x02020202;
    up.proto = 6;
    up.sp = up.dp = 0x0101;
    up.pppox_valid = 1;
    vi->fn.ipc_add(vi, &up);
    const vok_conn_tuple_t tuple{up.sip, up.dip, up.sp, up.dp, up.proto};
    vok::_vok_l2tp_bind_tunnel(vi, VOK_PPPOX_L2TP, &rec, &tuple);
}

void add_inner_connection(vok_t *vi, const Bytes &f, const Reading &r, const uint8_t *hdr,
                          struct net_device *lan)
{
    if (!r.inner)
        return;
    const uint8_t *ip = &f[r.inner];
    const size_t th = r.inner + size_t{ip[0] & 0x0fu} * 4;
    if (f.size() < th + 4)
        return;
    vok_ipc_t c{};
    memcpy(&c.sip, ip + 12, 4);
    memcpy(&c.dip, ip + 16, 4);
    c.proto = ip[9];
    memcpy(&c.sp, &f[th], 2);
    memcpy(&c.dp, &f[th + 2], 2);
    c.action = hdr[2] & 0x0fu;
    c.vid = hdr[3];
    memcpy(&c.nat_ip, hdr + 4, 4);
    memcpy(&c.nat_port, hdr + 8, 2);
    memset(c.dhost, 0x0b, sizeof c.dhost);
    memset(c.shost, 0x0a, sizeof c.shost);
    c.txif = lan;
    vi->fn.ipc_add(vi, &c);
}

void check_forwarded(const Bytes &in, uint32_t offset, const Bytes &out)
{
    const size_t l3 = out.size() >= 18 && be16(&out[12]) == 0x8100 ? 18 : 14;
    if (out.size() < l3 || be16(&out[l3 - 2]) != 0x0800)
        fail("a forwarded frame does not carry IPv4");
    if (out.size() - l3 != in.size() - offset)
        fail("the inner packet changed its length");
    const uint8_t *ip_in = in.data() + offset;
    const uint8_t *ip_out = out.data() + l3;
    const size_t n = in.size() - offset;
    using vok::test::ipv4_header_csum;
    using vok::test::transport_csum;
    if (ipv4_header_csum(ip_in, n) == Csum::valid && ipv4_header_csum(ip_out, n) != Csum::valid)
        fail("a valid inner IPv4 header checksum became invalid");
    if (ipv4_header_csum(ip_in, n) == Csum::valid && transport_csum(ip_in, n) == Csum::valid &&
        transport_csum(ip_out, n) != Csum::valid)
        fail("a valid inner TCP/UDP checksum became invalid");
}

void run_one(const uint8_t *data, size_t size)
{
    const Bytes frame(data + header_len, data + size);
    const uint8_t flags = data[0];

    vok::fuzz::World world("lan0", data[3]);
    vok_t *vi = world.vi;
    struct net_device *lan = world.dev;
    vi->fn.dev_register(vi, lan, 0);
    vi->fn.dev_vlan_add(vi, lan, data[3], world.vlan);

    const Reading r = read_frame(frame);
    if (flags & bind_sender)
        bind_frame_sender(vi, frame, r, flags);
    if (flags & add_connection)
        add_inner_connection(vi, frame, r, data, lan);

    // The classifier on an exact-size copy: a read past the end is caught.
    uint8_t *copy = static_cast<uint8_t *>(malloc(frame.size() ? frame.size() : 1));
    if (!frame.empty())
        memcpy(copy, frame.data(), frame.size());
    uint32_t offset = 0xdeadbeef;
    const int claimed = vok::_rcv_classify(copy, static_cast<uint32_t>(frame.size()), &offset);
    free(copy);
    if (!claimed && offset != 0xdeadbeef)
        fail("a refusing classifier wrote its offset cell");
    if (claimed && offset > frame.size())
        fail("the classifier named an offset past the frame");

    if (claimed) {
        struct sk_buff *skb = skb_alloc_rx_headroom(frame.data(),
                                                    static_cast<unsigned>(frame.size()), data[1], 0);
        if (!skb)
            fail("no receive buffer");
        unsigned char *data_before = skb->data;
        const int rc = vok::vok_pppox_forward(vi, skb, offset);
        if (rc == ZUTE_ERROR) {
            vok::fuzz::check_refused(skb, data_before, frame);
        } else if (rc == 0) {
            if (sent.size() != 1)
                fail("a forwarded frame was not sent exactly once");
            check_forwarded(frame, offset, sent[0]);
        } else {
            fail("unexpected result");
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < header_len)
        return 0;
    run_one(data, size);
    return 0;
}
