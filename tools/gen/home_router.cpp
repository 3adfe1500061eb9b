#include "gen/home_router.hpp"

#include <string_view>

namespace vok::tools::gen {

namespace {

constexpr uint32_t ip(uint8_t a, uint8_t b, uint8_t c, uint8_t d)
{
    return (uint32_t{a} << 24) | (uint32_t{b} << 16) | (uint32_t{c} << 8) | d;
}

// The router.
constexpr Mac lan_mac = {0x02, 0, 0, 0, 0, 0x01}; // eth0, also the LAN bridge's address
constexpr Mac wan_mac = {0x02, 0, 0, 0, 0, 0x02}; // eth1
constexpr uint32_t wan_ip = ip(198, 18, 0, 2);
constexpr uint32_t lan_gateway_ip = ip(192, 168, 1, 1);
constexpr uint16_t wan_vlan = 10;
// The ISP's gateway behind eth1.
constexpr Mac isp_mac = {0x02, 0, 0, 0, 0xff, 0x01};

struct Host {
    Mac mac;
    uint32_t ip;
};
constexpr Host laptop = {{0x02, 0, 0, 0, 0x01, 0x0a}, ip(192, 168, 1, 10)}; // on eth0
constexpr Host phone = {{0x02, 0, 0, 0, 0x01, 0x14}, ip(192, 168, 1, 20)};  // on wlan0

constexpr uint32_t web = ip(198, 19, 1, 80);
constexpr uint32_t dns = ip(198, 19, 2, 53);
constexpr uint32_t ntp = ip(198, 19, 3, 123);
constexpr uint32_t unknown_server = ip(198, 19, 5, 5);
constexpr uint32_t pinger = ip(198, 19, 7, 7);

// The L2TP uplink to the office: the access concentrator, and the PPP
// addresses inside the tunnel.
constexpr uint32_t lns = ip(198, 19, 9, 1);
constexpr uint32_t ppp_local = ip(10, 8, 0, 2);
constexpr uint32_t office_server = ip(10, 8, 0, 5);
constexpr L2tpSession office_session = {7, 42, false};

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

Bytes filler(size_t n)
{
    Bytes b(n);
    for (size_t i = 0; i < n; i++)
        b[i] = static_cast<uint8_t>('a' + i % 26);
    return b;
}

Expectation forwarded(std::string egress, std::string entry)
{
    return {"forwarded", {"start_xmit"}, std::move(egress), std::move(entry)};
}
Expectation refused(std::vector<std::string> counters, std::string entry = "")
{
    return {"refused", std::move(counters), "", std::move(entry)};
}

class Timeline {
public:
    // Each frame comes `gap_ms` after the one before.
    void add(unsigned gap_ms, std::string dev, Bytes bytes, Expectation expect)
    {
        t_us_ += gap_ms * 1000ull;
        frames_.push_back({t_us_, std::move(dev), std::move(bytes), std::move(expect)});
    }
    std::vector<ExampleFrame> take() { return std::move(frames_); }

private:
    uint64_t t_us_ = 1700000000ull * 1000000ull; // 2023-11-14 22:13:20 UTC
    std::vector<ExampleFrame> frames_;
};

class IpIds {
public:
    uint16_t next() { return id_++; }

private:
    uint16_t id_ = 0x1000;
};

IpIds ids;

Bytes ipv4(uint32_t src, uint32_t dst, uint8_t proto, const Bytes &l4, uint8_t tos = 0,
           uint16_t frag = 0x4000)
{
    return ipv4_packet({src, dst, proto, tos, 64, ids.next(), frag}, l4);
}

Bytes tcp(uint32_t src, uint32_t dst, TcpHeader h, const Bytes &payload = {})
{
    return ipv4(src, dst, proto_tcp, tcp_segment(src, dst, h, payload));
}

Bytes udp(uint32_t src, uint32_t dst, uint16_t sport, uint16_t dport, const Bytes &payload,
          uint8_t tos = 0, bool with_checksum = true)
{
    return ipv4(src, dst, proto_udp, udp_datagram(src, dst, sport, dport, payload, with_checksum),
                tos);
}

// A host sends a packet to the router (its default gateway).
Bytes from_host(const Host &h, const Bytes &packet)
{
    return ether_frame(lan_mac, h.mac, ether_type_ipv4, packet);
}

// The ISP's gateway sends a packet to the router on the tagged uplink.
Bytes from_isp(const Bytes &packet)
{
    return ether_frame(wan_mac, isp_mac, ether_type_ipv4, packet, wan_vlan);
}

Bytes from_lns(const Bytes &inner)
{
    Bytes message = l2tp_ppp_message(office_session, inner);
    return from_isp(ipv4(lns, wan_ip, proto_udp, udp_datagram(lns, wan_ip, 1701, 1701, message)));
}

// A DNS query for web.example (type A), or its answer 198.19.1.80.
Bytes dns_message(bool answer)
{
    Bytes m = {0x12,
               0x34,
               static_cast<uint8_t>(answer ? 0x81 : 0x01),
               static_cast<uint8_t>(answer ? 0x80 : 0x00),
               0,
               1,
               0,
               static_cast<uint8_t>(answer ? 1 : 0),
               0,
               0,
               0,
               0};
    const Bytes question = {3, 'w', 'e', 'b', 7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 0, 0, 1, 0, 1};
    m.insert(m.end(), question.begin(), question.end());
    if (answer) {
        const Bytes record = {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0x01, 0x2c, 0, 4, 198, 19, 1, 80};
        m.insert(m.end(), record.begin(), record.end());
    }
    return m;
}

// An IPv6 router solicitation from the laptop's link-local address.
Bytes ipv6_router_solicitation()
{
    Bytes src = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xfe, 0, 0x01, 0x0a};
    Bytes dst = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x02};
    Bytes icmp = {133, 0, 0, 0, 0, 0, 0, 0};
    Bytes pseudo = src;
    pseudo.insert(pseudo.end(), dst.begin(), dst.end());
    const Bytes length_and_next = {0, 0, 0, static_cast<uint8_t>(icmp.size()), 0, 0, 0, 58};
    pseudo.insert(pseudo.end(), length_and_next.begin(), length_and_next.end());
    pseudo.insert(pseudo.end(), icmp.begin(), icmp.end());
    uint16_t sum = inet_checksum(pseudo);
    icmp[2] = static_cast<uint8_t>(sum >> 8);
    icmp[3] = static_cast<uint8_t>(sum);
    Bytes packet = {0x60, 0, 0, 0, 0, static_cast<uint8_t>(icmp.size()), 58, 255};
    packet.insert(packet.end(), src.begin(), src.end());
    packet.insert(packet.end(), dst.begin(), dst.end());
    packet.insert(packet.end(), icmp.begin(), icmp.end());
    return packet;
}

constexpr uint8_t fin = tcp_fin, syn = tcp_syn, psh = tcp_psh, ack = tcp_ack;

} // namespace

const std::vector<std::string> &receiving_devices()
{
    static const std::vector<std::string> devs = {"eth0", "wlan0", "eth1"};
    return devs;
}

std::vector<ExampleFrame> home_router_traffic()
{
    ids = IpIds{};
    Timeline t;
    const Bytes get = text("GET / HTTP/1.1\r\nHost: web.example\r\n\r\n");
    const Bytes page = text("HTTP/1.1 200 OK\r\nContent-Length: 21\r\n\r\n<html>welcome</html>\n");
    const uint32_t get_end = 1001 + static_cast<uint32_t>(get.size());
    const uint32_t page_end = 5001 + static_cast<uint32_t>(page.size());

    // The laptop looks for its gateway, then opens a web connection: the
    // handshake takes the slow path, the established segments the fast
    // path, translated and tagged for the uplink (and back).
    t.add(0, "eth0",
          ether_frame({0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, laptop.mac, ether_type_arp,
                      arp_request(laptop.mac, laptop.ip, lan_gateway_ip)),
          refused({"ether_type_unknown"}));
    t.add(12, "eth0", from_host(laptop, tcp(laptop.ip, web, {40001, 80, 1000, 0, syn})),
          refused({"tcp_rsvd_flags"}));
    t.add(18, "eth1", from_isp(tcp(web, wan_ip, {80, 61001, 5000, 1001, syn | ack})),
          refused({"tcp_rsvd_flags"}));
    t.add(9, "eth0", from_host(laptop, tcp(laptop.ip, web, {40001, 80, 1001, 5001, ack})),
          forwarded("eth1", "laptop-web-out"));
    t.add(3, "eth0", from_host(laptop, tcp(laptop.ip, web, {40001, 80, 1001, 5001, psh | ack}, get)),
          forwarded("eth1", "laptop-web-out"));
    t.add(21, "eth1", from_isp(tcp(web, wan_ip, {80, 61001, 5001, get_end, ack})),
          forwarded("eth0", "laptop-web-in"));
    t.add(4, "eth1", from_isp(tcp(web, wan_ip, {80, 61001, 5001, get_end, psh | ack}, page)),
          forwarded("eth0", "laptop-web-in"));
    t.add(2, "eth0", from_host(laptop, tcp(laptop.ip, web, {40001, 80, get_end, page_end, ack})),
          forwarded("eth1", "laptop-web-out"));

    // A name lookup marked for expedited forwarding (TOS 0xB8): its tag
    // on the uplink carries priority 5.
    t.add(15, "eth0", from_host(laptop, udp(laptop.ip, dns, 53001, 53, dns_message(false), 0xB8)),
          forwarded("eth1", "laptop-dns-out"));
    t.add(17, "eth1", from_isp(udp(dns, wan_ip, 53, 61002, dns_message(true))),
          forwarded("eth0", "laptop-dns-in"));

    // The phone asks for the time without a UDP checksum, which stays zero.
    t.add(11, "wlan0", from_host(phone, udp(phone.ip, ntp, 123, 123, filler(48), 0, false)),
          forwarded("eth1", "phone-ntp-out"));
    t.add(24, "eth1", from_isp(udp(ntp, wan_ip, 123, 61003, filler(48))),
          forwarded("wlan0", "phone-ntp-in"));

    // Multicast discovery stays on the slow path.
    t.add(6, "wlan0",
          ether_frame({0x01, 0x00, 0x5e, 0x7f, 0xff, 0xfa}, phone.mac, ether_type_ipv4,
                      udp(phone.ip, ip(239, 255, 255, 250), 50000, 1900,
                          text("M-SEARCH * HTTP/1.1\r\nST: ssdp:all\r\n\r\n"))),
          refused({"ether_mcast"}));

    // The bridged pair: laptop and phone talk across the LAN bridge; the
    // frames keep their addresses, and even ICMP is bridged.
    t.add(8, "eth0",
          ether_frame(phone.mac, laptop.mac, ether_type_ipv4,
                      udp(laptop.ip, phone.ip, 5004, 5004, filler(160))),
          forwarded("wlan0", "02:00:00:00:01:14"));
    t.add(5, "wlan0",
          ether_frame(laptop.mac, phone.mac, ether_type_ipv4,
                      udp(phone.ip, laptop.ip, 5004, 5004, filler(160))),
          forwarded("eth0", "02:00:00:00:01:0a"));
    t.add(7, "eth0",
          ether_frame(phone.mac, laptop.mac, ether_type_ipv4,
                      ipv4(laptop.ip, phone.ip, proto_icmp, icmp_echo(8, 0x77, 1, filler(32)))),
          forwarded("wlan0", "02:00:00:00:01:14"));
    t.add(3, "wlan0",
          ether_frame(laptop.mac, phone.mac, ether_type_ipv4,
                      ipv4(phone.ip, laptop.ip, proto_icmp, icmp_echo(0, 0x77, 1, filler(32)))),
          forwarded("eth0", "02:00:00:00:01:0a"));

    // The phone's secure web connection, from the wireless port.
    t.add(10, "wlan0",
          from_host(phone, tcp(phone.ip, web, {40002, 443, 7000, 9000, psh | ack}, filler(90))),
          forwarded("eth1", "phone-https-out"));
    t.add(19, "eth1", from_isp(tcp(web, wan_ip, {443, 61004, 9000, 7090, psh | ack}, filler(300))),
          forwarded("wlan0", "phone-https-in"));

    // Refusals: a connection the NAT code has not handed over, a ping of
    // the router itself, IPv6.
    t.add(6, "eth0", from_host(laptop, tcp(laptop.ip, unknown_server, {40009, 8443, 1, 1, ack})),
          refused({"ipcp_not_found"}));
    t.add(9, "eth1", from_isp(ipv4(pinger, wan_ip, proto_icmp, icmp_echo(8, 0x42, 7, filler(56)))),
          refused({"unknown_trans_protocol"}));
    t.add(4, "eth0",
          ether_frame({0x33, 0x33, 0, 0, 0, 0x02}, laptop.mac, ether_type_ipv6,
                      ipv6_router_solicitation()),
          refused({"ether_type_unknown"}));

    // The L2TP uplink: the laptop's session to the office server leaves
    // encapsulated on the tagged uplink, and the server's answers come
    // back out of the tunnel, decapsulated and translated.
    t.add(13, "eth0",
          from_host(laptop,
                    tcp(laptop.ip, office_server, {40005, 22, 300, 800, psh | ack}, filler(48))),
          {"tunnel", {"px_l2tp_xmited"}, "eth1", "laptop-office-out"});
    t.add(27, "eth1",
          from_lns(tcp(office_server, ppp_local, {22, 40005, 800, 348, psh | ack}, filler(64))),
          {"tunnel", {"pppox_forward", "px_xmited"}, "eth0", "laptop-office-in"});
    // A full-size frame does not fit into the tunnel with its 38 bytes of
    // L2TP, UDP and IPv4 headers (1538 > MTU 1500): the slow path fragments it.
    t.add(5, "eth0",
          from_host(laptop, tcp(laptop.ip, office_server, {40005, 22, 348, 864, ack}, filler(1460))),
          refused({"px_l2tp_fail"}, "laptop-office-out"));
    t.add(8, "eth1", from_lns(tcp(office_server, ppp_local, {23, 40006, 1, 1, ack})),
          refused({"pppox_forward", "px_ipcp_notfound"}));

    // The web connection closes on the slow path; a late fragment of a
    // large answer is refused too.
    t.add(30, "eth0",
          from_host(laptop, tcp(laptop.ip, web, {40001, 80, get_end, page_end, fin | ack})),
          refused({"tcp_rsvd_flags"}));
    t.add(14, "eth1", from_isp(tcp(web, wan_ip, {80, 61001, page_end, get_end + 1, fin | ack})),
          refused({"tcp_rsvd_flags"}));
    t.add(6, "eth1",
          from_isp(ipv4(dns, wan_ip, proto_udp, udp_datagram(dns, wan_ip, 53, 61002, filler(200)),
                        0, 0x2000)),
          refused({"ip_frag"}));
    return t.take();
}

} // namespace vok::tools::gen
