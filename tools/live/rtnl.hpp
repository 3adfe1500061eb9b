// Route netlink: the requests vok run makes of the kernel (links,
// addresses, routes, neighbours, bridge forwarding entries) and the
// parsing of the change notices it listens to.  Addresses are IPv4 in
// network byte order.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/live/live_result.hpp"

struct mnl_socket;
struct nlmsghdr;

namespace vok::live {

struct LinkInfo {
    int index = 0;
    std::string name;
    unsigned flags = 0; // IFF_*
    unsigned mtu = 0;
    unsigned type = 0; // ARPHRD_*
    uint8_t mac[6] = {};
    bool has_mac = false;
    int master = 0;           // index of the bridge it is enslaved to, or 0
    bool operational() const; // up and with carrier
};

struct Ipv4Addr {
    uint8_t prefixlen = 0;
    uint8_t scope = 0;
    uint32_t flags = 0;
    uint32_t local = 0;
    uint32_t address = 0;
    uint32_t broadcast = 0;
    bool has_broadcast = false;
};

struct Ipv4Route {
    uint8_t dst_len = 0;
    uint8_t tos = 0;
    uint8_t protocol = 0;
    uint8_t scope = 0;
    uint8_t type = 0;
    uint32_t table = 0;
    uint32_t flags = 0;
    uint32_t dst = 0;
    uint32_t gateway = 0;
    uint32_t prefsrc = 0;
    uint32_t priority = 0;
    bool has_dst = false, has_gateway = false, has_prefsrc = false, has_priority = false;
    std::vector<uint8_t> metrics; // RTA_METRICS payload as the kernel gave it
};

// The kernel's answer to "how does a packet to this address leave?"
struct RouteAnswer {
    bool found = false;
    uint8_t type = 0; // RTN_UNICAST for a forwarded destination
    int oif = 0;
    uint32_t gateway = 0; // 0: the destination is on the link
};

struct NeighAnswer {
    bool found = false;
    uint16_t state = 0; // NUD_*
    uint8_t mac[6] = {};
    bool has_mac = false;
    bool usable() const; // resolved: a MAC the kernel would send to
    // Confirmed lately (reachable, or permanent): a MAC the kernel does not
    // doubt.  A stale entry is one the kernel would check on its next use.
    bool confirmed() const;
};

// One change notice, as far as vok run cares.
struct RtnlEvent {
    enum class Kind { link, neigh, fdb, route, other } kind = Kind::other;
    bool removed = false;
    int ifindex = 0;
    LinkInfo link;      // kind link
    uint32_t ip = 0;    // kind neigh
    NeighAnswer neigh;  // kind neigh, fdb
    uint16_t flags = 0; // kind fdb: NTF_*
    uint16_t vlan = 0;  // kind fdb: NDA_VLAN, 0 when absent
    int master = 0;     // kind fdb: NDA_MASTER
};

// Turns one netlink message into an event; false for a message that is no
// route netlink notice.
bool rtnl_parse_event(const nlmsghdr *nlh, RtnlEvent &out);
// Reads the answer to a route lookup (RTM_NEWROUTE); false for any other
// message.
bool rtnl_parse_route_answer(const nlmsghdr *nlh, RouteAnswer &out);

class Rtnl {
public:
    Rtnl() = default;
    ~Rtnl();
    Rtnl(const Rtnl &) = delete;
    Rtnl &operator=(const Rtnl &) = delete;

    // A socket for requests (groups 0), or one that listens to the link,
    // neighbour and IPv4 route groups.
    Result open_requests();
    Result open_monitor();
    int fd() const;

    Result get_link(const std::string &name, LinkInfo &out);
    Result get_link(int index, LinkInfo &out);
    Result dump_addrs(int index, std::vector<Ipv4Addr> &out);
    Result add_addr(int index, const Ipv4Addr &a);
    Result del_addr(int index, const Ipv4Addr &a);
    // Routes of every table but the local one that leave through `oif`,
    // except those the kernel makes for an address itself.
    Result dump_routes(int oif, std::vector<Ipv4Route> &out);
    Result add_route(const Ipv4Route &r, int oif);
    Result del_route(const Ipv4Route &r, int oif);
    RouteAnswer lookup_route(uint32_t dst);
    NeighAnswer lookup_neigh(int ifindex, uint32_t ip);
    // Entries of the bridge forwarding database.
    Result dump_fdb(std::vector<RtnlEvent> &out);
    // Every link, or every IPv4 neighbour, as notices.
    Result dump_links(std::vector<RtnlEvent> &out);
    Result dump_neighs(std::vector<RtnlEvent> &out);

    // A socket for requests whose answers are read when they arrive
    // (non-blocking, groups 0).
    Result open_queries();
    // Sends a route lookup, or a dump of `type` for `family`, without
    // waiting; the sequence number identifies the answer (0: not sent).
    unsigned send_route_query(uint32_t dst);
    unsigned send_dump(uint16_t type, uint8_t family);
    // Tells the kernel that a neighbour entry is in use, as sending a
    // packet through it would (NTF_USE): a stale entry is checked again.
    unsigned send_neigh_use(int ifindex, uint32_t ip);
    // Reads every pending message and passes it on.  False when messages
    // were lost (the socket overran).
    bool read_pending(const std::function<void(const nlmsghdr *)> &fn);

    // Monitor: reads every pending notice and passes it on.  Returns false
    // when notices were lost (the socket overran): the caller must resync.
    bool drain(const std::function<void(const RtnlEvent &)> &fn);

private:
    Result open_nonblocking(unsigned groups);
    using MsgFn = std::function<void(const nlmsghdr *)>;
    Result transact(nlmsghdr *nlh, const MsgFn &fn);
    unsigned send_unwaited(nlmsghdr *nlh);
    Result change_addr(uint16_t type, int index, const Ipv4Addr &a);
    Result change_route(uint16_t type, uint16_t flags, const Ipv4Route &r, int oif);
    Result dump_events(uint16_t type, uint8_t family, RtnlEvent::Kind kind,
                       std::vector<RtnlEvent> &out);

    mnl_socket *sock_ = nullptr;
    unsigned portid_ = 0;
    unsigned seq_ = 1;
};

} // namespace vok::live
