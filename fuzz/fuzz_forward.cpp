// libFuzzer target: arbitrary frames, lengths and head room through
// `forward`, against a small table shaped by the input, every result held
// to the model (fuzz/model.hpp) by the harness (fuzz/harness.hpp).
//
// Input layout (what follows the header is the frame itself):
//   byte 0    flags, see below; bits 6-7 the driver (frees, keeps, busy)
//   byte 1    head room of the receive buffer
//   byte 2    connection action (low 4 bits), bridge action (bits 4-5),
//             bit 6: valid checksums written into the frame first,
//             bit 7: the connection's brcp names the source's bridge entry
//   byte 3    VLAN id of the entries (and of the VLAN devices registered)
//   bytes 4-7 translated address, bytes 8-9 translated port (as stored)
//   bytes 10- the frame
//
// The model says, for every input: the result, which one counter a
// refusal moves (all 29 are compared), the exact bytes of a forwarded
// frame (addresses, tag, translated address and port, both checksums by
// RFC 1624), its device and priority, the VLAN device counts, the stamps
// of the connection and bridge entries, and how the packet is released;
// a refused frame comes back unchanged.  When the frame's checksums were
// valid on arrival, they must also verify, summed from scratch, on the
// frame that leaves.
#include <cstdint>
#include <cstring>

#include "harness.hpp"

namespace {

using namespace vok::fuzz;

constexpr size_t header_len = 10;

enum Flag : uint8_t {
    add_connection = 0x01,
    add_bridge_dst = 0x02,
    add_bridge_src = 0x04,
    dst_on_rx_device = 0x08,
    skip_mark = 0x10,
    tunnel_bound = 0x20,
};

constexpr uint8_t fix_checksums = 0x40;
constexpr uint8_t brcp_to_source = 0x80;

void check_checksums_kept(const Bytes &in, const Bytes &out)
{
    const EtherRead a = ether_read(in), b = ether_read(out);
    if (a.kind != L2::ipv4 || b.kind != L2::ipv4)
        return;
    const ChecksumState before = checksums_of(&in[a.l3], in.size() - a.l3);
    const ChecksumState after = checksums_of(&out[b.l3], out.size() - b.l3);
    if (before.header_ok && !after.header_ok)
        fail("a valid IPv4 header checksum became invalid");
    if (before.header_ok && before.segment_ok && !after.segment_ok)
        fail("a valid TCP/UDP checksum became invalid");
}

void run_one(const uint8_t *data, size_t size)
{
    const uint8_t flags = data[0];
    const uint8_t actions = data[2];
    const uint16_t vid = data[3];
    RxInput in;
    in.frame.assign(data + header_len, data + size);
    in.headroom = data[1];
    in.skip = flags & skip_mark;
    if (actions & fix_checksums) {
        const EtherRead eth = ether_read(in.frame);
        if (eth.kind == L2::ipv4)
            checksums_fill(&in.frame[eth.l3], in.frame.size() - eth.l3);
    }

    Harness h;
    struct net_device *lan = h.dev(0);
    struct net_device *wan = h.dev(1);
    in.rxdev = lan;
    h.set_jiffies(1000 + data[8]);
    h.register_dev(lan);
    h.register_dev(wan);
    h.vlan_add(lan, vid, h.vlan_dev(lan, vid));
    h.vlan_add(wan, vid, h.vlan_dev(wan, vid));

    const Bytes &f = in.frame;
    if (f.size() >= 12) {
        vok_brc_t b{};
        b.vid = vid;
        b.action = (actions >> 4) & 0x3u;
        if (flags & add_bridge_dst) {
            memcpy(b.ea, f.data(), 6);
            b.txifp = (flags & dst_on_rx_device) ? lan : wan;
            h.add_bridge(b);
        }
        if (flags & add_bridge_src) {
            memcpy(b.ea, f.data() + 6, 6);
            b.txifp = lan;
            h.add_bridge(b);
        }
    }
    const EtherRead eth = ether_read(f);
    const IpRead ip = eth.kind == L2::ipv4 ? ip_read(f, eth.l3) : IpRead{};
    if ((flags & add_connection) && ip.transport_fits) {
        vok_ipc_t c = conn_record(ip.tuple);
        c.vid = vid;
        c.txif = wan;
        c.action = actions & 0x0fu;
        memcpy(&c.nat_ip, data + 4, 4);
        memcpy(&c.nat_port, data + 8, 2);
        c.pppox_valid = (flags & tunnel_bound) ? 1 : 0;
        std::optional<Mac> brcp;
        if ((actions & brcp_to_source) && f.size() >= 12) {
            brcp.emplace();
            memcpy(brcp->data(), f.data() + 6, 6);
        }
        h.add_conn(c, brcp);
    }

    const auto mode = static_cast<Driver>((flags >> 6) % 3);
    h.forward(in, mode);
    // The harness has held the sent frame to the model byte for byte; on
    // top, checksums that verified on arrival verify on departure.
    if (!capture.seen.empty())
        check_checksums_kept(f, capture.seen[0].bytes);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    return run_input(data, size, header_len, run_one);
}
