// Writes the seed inputs of fuzz_forward into a directory: one file per
// interesting frame, each behind the 10-byte header that fuzz_forward.cpp
// describes (flags, head room, actions, VLAN id, translated address and
// port).  Frames are built with the test frame builder, so their checksums
// are valid and the fuzzer starts from frames that reach the routed path.
#include <cstdio>
#include <string>

#include "support/frame_checks.hpp"

namespace {

using namespace vok::test;

// These values repeat the flag bits that fuzz_forward.cpp decodes from byte 0, so a bit changed
// there must change here too, or the seeds silently take other paths.
constexpr uint8_t add_connection = 0x01;
constexpr uint8_t add_bridge_dst = 0x02;
constexpr uint8_t add_bridge_src = 0x04;
constexpr uint8_t dst_on_rx_device = 0x08;
constexpr uint8_t skip_mark = 0x10;
constexpr uint8_t tunnel_bound = 0x20;
// The target computes (flags >> 6) % 3 for the driver: 0x40 gives 1, 0x80 gives 2, neither gives
// 0, and both together wrap back to 0.
constexpr uint8_t driver_keeps = 0x40;
constexpr uint8_t driver_busy = 0x80;
constexpr uint8_t rx_headroom = 66;

// The table in main fills these fields by position, so reordering them changes every seed.
struct Seed {
    // Becomes the file name, so it must be unique: a second seed of the same name would overwrite
    // the first.
    const char *name;
    uint8_t flags;
    uint8_t headroom;
    uint8_t conn_action;
    // Must stay within 0 to 3. A larger value would spill into bits 6 and 7 of byte 2, which the
    // target reads as separate switches.
    uint8_t bridge_action;
    uint8_t vid;
    Bytes frame;
};

Bytes header(const Seed &s)
{
    return Bytes{s.flags, s.headroom, static_cast<uint8_t>(s.conn_action | s.bridge_action << 4),
                 s.vid,   198,        18,
                 7,       7,          0xee,
                 0x48};
}

// Each tag is a whole tag control value, not just a VLAN id: 0xe001 is priority 7 on VLAN 1.
Bytes frame(std::vector<uint16_t> tags, Ipv4Spec ip)
{
    EtherSpec eth;
    eth.tags = std::move(tags);
    return build_frame(eth, ip);
}

// The edit starts from the Ipv4Spec defaults and states only what differs. It is a plain function
// pointer, so the lambdas passed in cannot capture.
Ipv4Spec ip_with(void (*edit)(Ipv4Spec &))
{
    Ipv4Spec ip;
    edit(ip);
    return ip;
}

// Shortens a finished frame, so its length fields still claim the full size. The default frame has
// 14 + 20 + 20 + 10 = 64 bytes; an n above the frame's size would pad with zeros instead.
Bytes cut(Bytes f, size_t n)
{
    f.resize(n);
    return f;
}

} // namespace

// The directory must already exist, since fopen does not create it. Exit status is 2 for wrong
// usage and 1 for a failed write.
int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: %s <corpus directory>\n", argv[0]);
        return 2;
    }
    const Seed seeds[] = {
        {"routed_tcp_snat", add_connection, rx_headroom, 0x4, 0, 0, frame({}, Ipv4Spec{})},
        {"routed_tcp_dnat_tag", add_connection, rx_headroom, 0x9, 0, 2, frame({}, Ipv4Spec{})},
        {"routed_tagged_retag", add_connection, rx_headroom, 0x5, 0, 3, frame({1}, Ipv4Spec{})},
        {"routed_tagged_strip", add_connection, rx_headroom, 0x6, 0, 1, frame({0xe001}, Ipv4Spec{})},
        {"routed_udp_dnat", add_connection, rx_headroom, 0x8, 0, 0,
         frame({}, ip_with([](Ipv4Spec &ip) { ip.proto = proto_udp; }))},
        {"routed_udp_no_checksum", add_connection, rx_headroom, 0x4, 0, 0,
         frame({}, ip_with([](Ipv4Spec &ip) {
                   ip.proto = proto_udp;
                   ip.udp_checksum = false;
               }))},
        {"routed_options", add_connection, rx_headroom, 0x4, 0, 0,
         frame({}, ip_with([](Ipv4Spec &ip) {
                   // Twelve one-byte no-operation options lengthen the IPv4 header to 32 bytes,
                   // moving the TCP header away from its usual offset.
                   ip.options = Bytes(12, 1);
                   ip.tcp_options = {2, 4, 5, 0xb4};
               }))},
        {"routed_both_translations", add_connection, rx_headroom, 0xc, 0, 0, frame({}, Ipv4Spec{})},
        {"routed_no_headroom_for_tag", add_connection, 2, 0x1, 0, 4, frame({}, Ipv4Spec{})},
        {"routed_driver_keeps", add_connection | driver_keeps, rx_headroom, 0x4, 0, 0,
         frame({}, Ipv4Spec{})},
        {"routed_driver_busy", add_connection | driver_busy, rx_headroom, 0x4, 0, 0,
         frame({}, Ipv4Spec{})},
        {"routed_tunnel_bound", add_connection | tunnel_bound, rx_headroom, 0x4, 0, 0,
         frame({}, Ipv4Spec{})},
        {"routed_no_connection", 0, rx_headroom, 0x4, 0, 0, frame({}, Ipv4Spec{})},
        {"bridged_tag", add_bridge_dst | add_bridge_src, rx_headroom, 0, 0x1, 7,
         frame({}, Ipv4Spec{})},
        {"bridged_tagged_strip", add_bridge_dst | add_bridge_src, rx_headroom, 0, 0x2, 7,
         frame({7}, Ipv4Spec{})},
        {"bridged_syn", add_bridge_dst | add_bridge_src, rx_headroom, 0, 0, 0,
         frame({}, ip_with([](Ipv4Spec &ip) { ip.tcp_flags = tcp_syn; }))},
        {"bridged_short", add_bridge_dst | add_bridge_src, rx_headroom, 0, 0x1, 1,
         cut(frame({}, Ipv4Spec{}), 15)},
        {"bridge_loopback", add_bridge_dst | dst_on_rx_device, rx_headroom, 0, 0, 0,
         frame({}, Ipv4Spec{})},
        {"bridged_source_unknown", add_bridge_dst, rx_headroom, 0, 0, 0, frame({}, Ipv4Spec{})},
        {"skip_marked", add_connection | skip_mark, rx_headroom, 0x4, 0, 0, frame({}, Ipv4Spec{})},
        {"arp", 0, rx_headroom, 0, 0, 0,
         [] {
             EtherSpec e;
             // The ARP EtherType, with 28 zero bytes as payload, the size of an ARP message for
             // IPv4 over Ethernet.
             e.type = 0x0806;
             return build_ether(e, Bytes(28, 0));
         }()},
        {"stacked_tags", add_connection, rx_headroom, 0x4, 0, 0, frame({1, 2}, Ipv4Spec{})},
        {"short_ethernet", 0, rx_headroom, 0, 0, 0, cut(frame({}, Ipv4Spec{}), 13)},
        {"short_tag", 0, rx_headroom, 0, 0, 0, cut(frame({1}, Ipv4Spec{}), 17)},
        {"ihl_4", add_connection, rx_headroom, 0x4, 0, 0,
         frame({}, ip_with([](Ipv4Spec &ip) { ip.ihl = 4; }))},
        {"ihl_past_data", add_connection, rx_headroom, 0x4, 0, 0,
         cut(frame({}, ip_with([](Ipv4Spec &ip) { ip.ihl = 15; })), 50)},
        {"short_tcp", add_connection, rx_headroom, 0x4, 0, 0,
         cut(frame({}, Ipv4Spec{}), 14 + 20 + 17)},
        {"fragment", add_connection, rx_headroom, 0x4, 0, 0,
         frame({}, ip_with([](Ipv4Spec &ip) { ip.frag = 0x2000; }))},
        {"multicast", add_connection, rx_headroom, 0x4, 0, 0,
         frame({}, ip_with([](Ipv4Spec &ip) { ip.daddr = ip4(239, 255, 255, 250); }))},
        {"icmp", add_connection, rx_headroom, 0x4, 0, 0,
         frame({}, ip_with([](Ipv4Spec &ip) { ip.proto = proto_icmp; }))},
    };
    for (const Seed &s : seeds) {
        Bytes input = header(s);
        input.insert(input.end(), s.frame.begin(), s.frame.end());
        const std::string path = std::string(argv[1]) + "/" + s.name;
        FILE *f = fopen(path.c_str(), "wb");
        // The null test comes first, so fwrite never gets a null stream; a short write counts as
        // failure too. The first failure ends the run and leaves the files already written.
        if (!f || fwrite(input.data(), 1, input.size(), f) != input.size()) {
            perror(path.c_str());
            return 1;
        }
        fclose(f);
    }
    printf("%zu seeds written to %s\n", sizeof seeds / sizeof seeds[0], argv[1]);
    return 0;
}
