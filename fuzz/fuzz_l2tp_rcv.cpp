// libFuzzer target: arbitrary frames from the WAN through `forward` with
// the module's L2TP operations registered: the receive classification, the
// hand-off into the tunnel-receive path and that path itself, every result
// held to the model (fuzz/model.hpp) by the harness (fuzz/harness.hpp).
//
// Input layout (what follows the header is the frame itself):
//   byte 0    flags, see below; bits 6-7 the driver (frees, keeps, busy)
//   byte 1    head room of the receive buffer
//   byte 2    connection action (low 4 bits)
//   byte 3    VLAN id of the connection (and of the VLAN device registered)
//   bytes 4-7 translated address, bytes 8-9 translated port (as stored)
//   bytes 10- the frame
//
// So that the fuzzer can reach past the bound-peer test and the connection
// lookup, the run binds an L2TP session whose peer is the frame's own outer
// source (flag bind_sender) and adds a connection entry for the inner
// five-tuple found where a plain reading of the headers puts it (flag
// add_connection).
//
// The model says: whether the frame is the tunnel's (the exact offset of
// its inner packet), the result and the one counter a refusal moves, the
// exact frame sent to the LAN (the connection's dhost and shost, the tag
// for a VLAN id, the inner packet translated with both checksums by RFC
// 1624, filler bytes kept), its device and priority 0, the entry's ToLAN
// count and stamps, the VLAN device's counts; a refused frame comes back
// unchanged.
#include <cstdint>
#include <cstring>

#include "harness.hpp"

namespace {

using namespace vok::fuzz;

constexpr size_t header_len = 10;

enum Flag : uint8_t {
    bind_sender = 0x01,
    add_connection = 0x02,
    ppp_short_form = 0x04, // the bound session's PPP header is 00 21
    fix_checksums = 0x08,  // valid inner checksums written into the frame first
    brcp_on_lan = 0x10,    // the connection's brcp names a bridge entry
};

// Where the outer IPv4 header and the inner packet would be if the frame
// were an L2TP data frame (the target's own plain reading).
struct Reading {
    size_t ip = 0;    // 0: no IPv4 header
    size_t inner = 0; // 0: no inner packet
};

Reading read_frame(const Bytes &f)
{
    Reading r;
    const EtherRead eth = ether_read(f);
    if (eth.kind != L2::ipv4 || f.size() < eth.l3 + 20)
        return r;
    r.ip = eth.l3;
    const size_t udp = eth.l3 + size_t{f[eth.l3] & 0x0fu} * 4;
    if (f.size() < udp + 8 + 2)
        return r;
    const size_t inner = udp + 8 + l2tp_hdr_len_for(be16(&f[udp + 8])) + 4;
    if (f.size() >= inner + 24)
        r.inner = inner;
    return r;
}

void bind_frame_sender(Harness &h, const Bytes &f, const Reading &r, uint8_t flags)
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
    const uint8_t v2[2] = {0x00, 0x02};
    memcpy(&rec.l2tp_flags, v2, 2);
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
    h.add_conn(up);
    h.bind(rec, vok_conn_tuple_t{up.sip, up.dip, up.sp, up.dp, up.proto});
}

void add_inner_connection(Harness &h, const Bytes &f, const Reading &r, const uint8_t *hdr)
{
    if (!r.inner)
        return;
    const IpRead ip = ip_read(f, r.inner);
    if (!ip.transport_fits)
        return;
    vok_ipc_t c = conn_record(ip.tuple);
    c.action = hdr[2] & 0x0fu;
    c.vid = hdr[3];
    memcpy(&c.nat_ip, hdr + 4, 4);
    memcpy(&c.nat_port, hdr + 8, 2);
    c.txif = h.dev(0);
    const Mac lan_host = {0x02, 0, 0, 0, 0x01, 0x0a};
    if (hdr[0] & brcp_on_lan) {
        vok_brc_t b{};
        memcpy(b.ea, lan_host.data(), 6);
        b.txifp = h.dev(0);
        h.add_bridge(b);
    }
    h.add_conn(c, lan_host);
}

void run_one(const uint8_t *data, size_t size)
{
    const uint8_t flags = data[0];
    RxInput in;
    in.frame.assign(data + header_len, data + size);
    in.headroom = data[1];
    const Reading r = read_frame(in.frame);
    if ((flags & fix_checksums) && r.inner)
        checksums_fill(&in.frame[r.inner], in.frame.size() - r.inner);

    Harness h;
    struct net_device *lan = h.dev(0);
    in.rxdev = h.dev(1);
    h.set_jiffies(2000 + data[9]);
    h.register_dev(lan);
    h.vlan_add(lan, data[3], h.vlan_dev(lan, data[3]));
    if (flags & bind_sender)
        bind_frame_sender(h, in.frame, r, flags);
    if (flags & add_connection)
        add_inner_connection(h, in.frame, r, data);

    h.forward(in, static_cast<Driver>((flags >> 6) % 3));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    return run_input(data, size, header_len, run_one);
}
