// libFuzzer target: the tunnel paths with an outside tunnel module's
// operations registered (a PPPoE or PPTP module of the harness's making,
// whose validate and encapsulate do what the input says and record what
// they were shown), every result held to the model (fuzz/model.hpp) by the
// harness (fuzz/harness.hpp).  Four ways in:
//   0  `forward` of a LAN frame whose connection leads into a tunnel: the
//      hand-off to the transmit dispatch and vok_pppoe_xmit,
//      vok_l2tp_xmit or vok_pptp_xmit behind it (or an unknown type);
//   1  vok_pppoe_xmit, vok_l2tp_xmit or vok_pptp_xmit called directly;
//   2  `forward` of a WAN frame that the module's classifier claims, at
//      the offset the input gives: the tunnel-receive path;
//   3  vok_pptp_rcv_classify.
//
// Input layout:
//   byte 0     bits 0-1 the way in; bits 2-3 the registered operations
//              (none, the module's, a record without members, the L2TP
//              ones); bits 4-5 the driver (frees, keeps, busy); bit 6 the
//              module has a receive classifier; bit 7 valid checksums are
//              written into the frame's IPv4 packet first
//   byte 1     head room of the buffer
//   byte 2     tunnel type of the connection (0-3; 3 is unknown)
//   byte 3     the module's session: bit 0 validate accepts, bits 1-3 how
//              encapsulate ends (fails, pushes its header, replaces the
//              buffer, replaces it and fails, names no device), bit 4 the
//              device it names (wan0 or wan1)
//   byte 4     length of the module's tunnel header
//   byte 5     connection: action (low 4 bits), bit 4 bound to the
//              session, bit 5 added at all, bit 6 pppox_valid, bit 7 its
//              brcp names a bridge entry
//   byte 6     VLAN id of the connection
//   bytes 7-10 translated address, bytes 11-12 translated port
//   byte 13    offset the classifier reports
//   bytes 14-  the frame
//
// The model says, for each way in: the result, the counter of the tunnel
// type or the refusal, the log lines, the frame and transmit information
// validate is shown, the translated frame encapsulate is shown, the frame
// sent (the module's header in front of the translated packet) with its
// device and priority, a frame discarded after a failed encapsulation, the
// ToWAN and ToLAN counts; for the classification the result, the cell and
// what the classifier was shown.
#include <cstdint>
#include <cstring>

#include "harness.hpp"

namespace {

using namespace vok::fuzz;

constexpr size_t header_len = 14;

enum Way : uint8_t { lan_forward, direct_xmit, wan_forward, pptp_classify };

void run_one(const uint8_t *data, size_t size)
{
    const uint8_t way = data[0] & 3;
    const auto ops = static_cast<Registered>((data[0] >> 2) & 3);
    const auto mode = static_cast<Driver>(((data[0] >> 4) & 3) % 3);
    const uint32_t type = data[2] & 3;
    const uint8_t conn_bits = data[5];

    Harness h;
    struct net_device *lan = h.dev(0);
    h.set_jiffies(4000 + data[12]);
    h.register_dev(lan);
    h.register_dev(h.dev(1));
    h.vlan_add(lan, data[6], h.vlan_dev(lan, data[6]));
    h.s.classifier.present = data[0] & 0x40;
    h.s.classifier.offset = data[13];
    fake.ops.pppox_rcv_classify = h.s.classifier.present ? fake_classify : nullptr;
    h.register_ops(ops);

    RxInput in;
    in.frame.assign(data + header_len, data + size);
    in.headroom = data[1];
    in.rxdev = way == wan_forward ? h.dev(1) : lan;
    const EtherRead eth = ether_read(in.frame);
    const size_t l3 = way == wan_forward ? data[13] : eth.l3;
    if ((data[0] & 0x80) && (way == wan_forward || eth.kind == L2::ipv4) && l3 < in.frame.size())
        checksums_fill(&in.frame[l3], in.frame.size() - l3);

    FakeSession session;
    session.validate_ok = data[3] & 1;
    session.encap = static_cast<Encap>(((data[3] >> 1) & 7) % encap_modes);
    session.egress = h.dev((data[3] & 0x10) ? 2 : 1);
    session.hdr_len = data[4];
    session.pattern = static_cast<uint8_t>(0x80 | data[4]);
    FakeSession *info = h.new_session(session);

    const IpRead ip = (way == wan_forward || eth.kind == L2::ipv4) ? ip_read(in.frame, l3) : IpRead{};
    std::optional<vok_conn_tuple_t> key;
    if ((conn_bits & 0x20) && ip.transport_fits) {
        vok_ipc_t c = conn_record(ip.tuple);
        c.action = conn_bits & 0x0fu;
        c.vid = data[6];
        c.txif = lan;
        memcpy(&c.nat_ip, data + 7, 4);
        memcpy(&c.nat_port, data + 11, 2);
        c.pppox_valid = (conn_bits & 0x40) ? 1 : 0;
        c.pppox_type = type;
        // An entry of the L2TP type holds its own session record while the
        // L2TP operations are registered; the module's object would be
        // misread as one.
        if ((conn_bits & 0x10) && !(type == VOK_PPPOX_L2TP && ops == Registered::l2tp))
            c.pppox_info = info;
        const Mac lan_host = {0x02, 0, 0, 0, 0x01, 0x0a};
        if (conn_bits & 0x80) {
            vok_brc_t b{};
            memcpy(b.ea, lan_host.data(), 6);
            b.txifp = lan;
            h.add_bridge(b);
        }
        h.add_conn(c, lan_host);
        key = ip.tuple;
    }

    switch (way) {
    case lan_forward:
    case wan_forward:
        h.forward(in, mode);
        break;
    case direct_xmit:
        h.tunnel_xmit(type == 3 ? VOK_PPPOX_PPTP : type, key ? &*key : nullptr, in, mode);
        break;
    case pptp_classify:
        h.pptp_classify(in);
        break;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    return run_input(data, size, header_len, run_one);
}
