/*
 * Speaks route netlink through libmnl: builds requests, sends them over the socket an Rtnl owns,
 * and turns replies and change notices into plain structs. The blocking calls go through transact,
 * which sends one request and feeds the reply messages to a callback until the kernel ends the
 * answer. The send_ calls return a sequence number at once, and read_pending later hands over
 * whatever has arrived. Link, neighbour and bridge dumps share rtnl_parse_event with the monitor,
 * so a dumped entry looks like a notice about it. An open method must succeed before anything is
 * sent.
 */
#include "rtnl.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <libmnl/libmnl.h>
#include <linux/neighbour.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>

namespace vok::live {

namespace {

constexpr int kMaxAttr = 127;
constexpr size_t kBufSize = 1u << 16;

// Attributes of one message, indexed by type. The entries point into the message itself, so they
// are valid only while its buffer is untouched. A type that is absent and a type above kMaxAttr
// both read as null.
struct Attrs {
    const nlattr *tb[kMaxAttr + 1] = {};
    const nlattr *operator[](int i) const { return i <= kMaxAttr ? tb[i] : nullptr; }
};

int store_attr(const nlattr *a, void *data)
{
    auto *attrs = static_cast<Attrs *>(data);
    int type = mnl_attr_get_type(a);
    // Types beyond the table are skipped rather than refused, so attributes a newer kernel adds do
    // not break parsing. If a type occurs twice, the later one wins.
    if (type >= 0 && type <= kMaxAttr)
        attrs->tb[type] = a;
    return MNL_CB_OK;
}

// header_len is the size of the family header that precedes the attributes; with the wrong struct
// size the walk would start at the wrong offset.
Attrs parse_attrs(const nlmsghdr *nlh, size_t header_len)
{
    Attrs attrs;
    mnl_attr_parse(nlh, static_cast<unsigned>(header_len), store_attr, &attrs);
    return attrs;
}

uint32_t attr_ip(const nlattr *a)
{
    uint32_t v = 0;
    if (a && mnl_attr_get_payload_len(a) >= 4)
        std::memcpy(&v, mnl_attr_get_payload(a), 4);
    return v;
}

// Accepts exactly six bytes, since other link types have addresses of other lengths. On false, mac
// keeps what it held before.
bool attr_mac(const nlattr *a, uint8_t mac[6])
{
    if (!a || mnl_attr_get_payload_len(a) != 6)
        return false;
    std::memcpy(mac, mnl_attr_get_payload(a), 6);
    return true;
}

// Fields whose attribute is missing are left alone, so callers pass a freshly reset LinkInfo.
void parse_link(const nlmsghdr *nlh, LinkInfo &out)
{
    const auto *ifi = static_cast<const ifinfomsg *>(mnl_nlmsg_get_payload(nlh));
    Attrs a = parse_attrs(nlh, sizeof *ifi);
    out.index = ifi->ifi_index;
    out.flags = ifi->ifi_flags;
    out.type = ifi->ifi_type;
    if (a[IFLA_IFNAME])
        out.name = mnl_attr_get_str(a[IFLA_IFNAME]);
    if (a[IFLA_MTU])
        out.mtu = mnl_attr_get_u32(a[IFLA_MTU]);
    if (a[IFLA_MASTER])
        out.master = static_cast<int>(mnl_attr_get_u32(a[IFLA_MASTER]));
    out.has_mac = attr_mac(a[IFLA_ADDRESS], out.mac);
}

// Fills in the entry but neither `kind` nor `removed`; rtnl_parse_event sets those. lookup_neigh
// needs just the `neigh` part.
void parse_neigh(const nlmsghdr *nlh, RtnlEvent &out)
{
    const auto *ndm = static_cast<const ndmsg *>(mnl_nlmsg_get_payload(nlh));
    Attrs a = parse_attrs(nlh, sizeof *ndm);
    out.ifindex = ndm->ndm_ifindex;
    out.flags = ndm->ndm_flags;
    out.neigh.state = ndm->ndm_state;
    out.neigh.has_mac = attr_mac(a[NDA_LLADDR], out.neigh.mac);
    // Set for removal notices too: a reader of events has to look at `removed` as well.
    out.neigh.found = true;
    out.ip = attr_ip(a[NDA_DST]);
    if (a[NDA_VLAN])
        out.vlan = mnl_attr_get_u16(a[NDA_VLAN]);
    if (a[NDA_MASTER])
        out.master = static_cast<int>(mnl_attr_get_u32(a[NDA_MASTER]));
}

// A request built in its own buffer: the netlink header and, right after
// it, the family header (ifinfomsg, ifaddrmsg, rtmsg, ndmsg), both zeroed.
// Attributes go after the family header through `nlh`.  The buffer is the
// largest MNL_SOCKET_BUFFER_SIZE can be (that one is a run-time value).
template <class Family> struct Request {
    alignas(nlmsghdr) char buf[8192];
    nlmsghdr *nlh;
    Family *msg;

    // Putting the header sets nlmsg_len to its size, and the extra header and each later attribute
    // extend it. That is why the senders can pass nlmsg_len as the length to send.
    Request(uint16_t type, uint16_t flags) : nlh(mnl_nlmsg_put_header(buf))
    {
        nlh->nlmsg_type = type;
        nlh->nlmsg_flags = flags;
        msg = static_cast<Family *>(mnl_nlmsg_put_extra_header(nlh, sizeof(Family)));
    }
    // nlh and msg point into this object's own buf; a copy would still point into the original.
    Request(const Request &) = delete;
    Request &operator=(const Request &) = delete;
};

// A dump request with the family header its type expects: links take an
// ifinfomsg, neighbours and bridge entries an ndmsg.
class DumpRequest {
public:
    DumpRequest(uint16_t type, uint8_t family)
    {
        if (type == RTM_GETLINK)
            link_.msg->ifi_family = family;
        else
            neigh_.msg->ndm_family = family;
        // Both requests are built, but one is sent. Any type other than RTM_GETLINK travels with
        // the ndmsg header.
        nlh_ = type == RTM_GETLINK ? link_.nlh : neigh_.nlh;
        nlh_->nlmsg_type = type;
    }
    nlmsghdr *nlh() { return nlh_; }

private:
    Request<ifinfomsg> link_{RTM_GETLINK, NLM_F_REQUEST | NLM_F_DUMP};
    Request<ndmsg> neigh_{RTM_GETNEIGH, NLM_F_REQUEST | NLM_F_DUMP};
    nlmsghdr *nlh_ = nullptr;
};

void put_addr(nlmsghdr *nlh, const Ipv4Addr &a)
{
    mnl_attr_put_u32(nlh, IFA_LOCAL, a.local);
    mnl_attr_put_u32(nlh, IFA_ADDRESS, a.address);
    if (a.has_broadcast)
        mnl_attr_put_u32(nlh, IFA_BROADCAST, a.broadcast);
    // The full 32 bits go here because ifa_flags in the header holds eight: flags 0x280 would
    // arrive as 0x80 without this attribute.
    mnl_attr_put_u32(nlh, IFA_FLAGS, a.flags);
}

Result errno_result(const char *what, int err) { return Result::fail_errno(what, err); }

} // namespace

bool LinkInfo::operational() const { return (flags & IFF_UP) != 0 && (flags & IFF_RUNNING) != 0; }

// Incomplete and failed entries have none of the resolved bits. The all-zero check is needed
// because a NUD_NOARP entry can be resolved and still carry an empty MAC, as on loopback.
bool NeighAnswer::usable() const
{
    static constexpr uint8_t zero[6] = {};
    constexpr uint16_t resolved = NUD_REACHABLE | NUD_STALE | NUD_DELAY | NUD_PROBE |
                                  NUD_PERMANENT | NUD_NOARP;
    return found && has_mac && (state & resolved) != 0 && std::memcmp(mac, zero, 6) != 0;
}

// Stale, delay and probe entries are usable but not confirmed.
bool NeighAnswer::confirmed() const
{
    return usable() && (state & (NUD_REACHABLE | NUD_PERMANENT | NUD_NOARP)) != 0;
}

bool rtnl_parse_event(const nlmsghdr *nlh, RtnlEvent &out)
{
    // Reset before the type is looked at, so a false return also wipes what the caller had in
    // `out`.
    out = RtnlEvent{};
    switch (nlh->nlmsg_type) {
    case RTM_NEWLINK:
    case RTM_DELLINK: {
        const auto *ifi = static_cast<const ifinfomsg *>(mnl_nlmsg_get_payload(nlh));
        if (ifi->ifi_family != AF_UNSPEC)
            return false; // bridge port details, not the link itself
        out.kind = RtnlEvent::Kind::link;
        out.removed = nlh->nlmsg_type == RTM_DELLINK;
        parse_link(nlh, out.link);
        out.ifindex = out.link.index;
        return true;
    }
    case RTM_NEWNEIGH:
    case RTM_DELNEIGH: {
        const auto *ndm = static_cast<const ndmsg *>(mnl_nlmsg_get_payload(nlh));
        // Bridge forwarding entries arrive as neighbour messages with family AF_BRIDGE. IPv6
        // neighbours come through the same multicast group and are dropped here.
        if (ndm->ndm_family == AF_INET)
            out.kind = RtnlEvent::Kind::neigh;
        else if (ndm->ndm_family == AF_BRIDGE)
            out.kind = RtnlEvent::Kind::fdb;
        else
            return false;
        out.removed = nlh->nlmsg_type == RTM_DELNEIGH;
        parse_neigh(nlh, out);
        return true;
    }
    case RTM_NEWROUTE:
    case RTM_DELROUTE: {
        const auto *rtm = static_cast<const rtmsg *>(mnl_nlmsg_get_payload(nlh));
        // The kernel changes the local table by itself as addresses come and go, so those notices
        // are ignored.
        if (rtm->rtm_family != AF_INET || rtm->rtm_table == RT_TABLE_LOCAL)
            return false;
        // A route event says that some IPv4 route changed, not which one: neither destination nor
        // interface is filled in.
        out.kind = RtnlEvent::Kind::route;
        out.removed = nlh->nlmsg_type == RTM_DELROUTE;
        return true;
    }
    default:
        return false;
    }
}

Rtnl::~Rtnl()
{
    if (sock_)
        mnl_socket_close(sock_);
}

int Rtnl::fd() const { return sock_ ? mnl_socket_get_fd(sock_) : -1; }

Result Rtnl::open_requests()
{
    sock_ = mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC);
    if (!sock_)
        return errno_result("route netlink socket", errno);
    // The kernel picks the port id. It is read back below because transact uses it to match
    // replies to this socket. If the bind fails, sock_ stays set and the destructor closes it.
    if (mnl_socket_bind(sock_, 0, MNL_SOCKET_AUTOPID) < 0)
        return errno_result("route netlink bind", errno);
    portid_ = mnl_socket_get_portid(sock_);
    return {};
}

Result Rtnl::open_monitor()
{
    // The neighbour group also carries the bridge forwarding entries, so fdb events need no group
    // of their own.
    return open_nonblocking(RTMGRP_LINK | RTMGRP_NEIGH | RTMGRP_IPV4_ROUTE);
}

// A non-blocking socket bound to `groups`, with a receive buffer large
// enough for a burst of notices or answers.
Result Rtnl::open_nonblocking(unsigned groups)
{
    sock_ = mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (!sock_)
        return errno_result("route netlink socket", errno);
    if (mnl_socket_bind(sock_, groups, MNL_SOCKET_AUTOPID) < 0)
        return errno_result("route netlink bind", errno);
    int size = 4 << 20;
    // SO_RCVBUFFORCE may exceed the system limit but needs CAP_NET_ADMIN. Without it the plain
    // option asks for the same 4 MiB and gets what the limit allows. A smaller buffer is no error;
    // it just overruns sooner.
    if (setsockopt(fd(), SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) < 0)
        (void)setsockopt(fd(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    portid_ = mnl_socket_get_portid(sock_);
    return {};
}

// Sends one request and waits for the end of its answer. The request must carry NLM_F_ACK or
// NLM_F_DUMP: the loop ends at an acknowledgement, the end of a dump or an error, and a lone reply
// message is none of these. `fn` may be empty when only success matters.
Result Rtnl::transact(nlmsghdr *nlh, const MsgFn &fn)
{
    nlh->nlmsg_seq = seq_++;
    if (mnl_socket_sendto(sock_, nlh, nlh->nlmsg_len) < 0)
        return errno_result("route netlink send", errno);
    // Shared by every Rtnl and reused by each receive. `fn` must copy what it keeps and must not
    // start another transact, which would overwrite the messages still being walked.
    static char buf[kBufSize];
    struct Ctx {
        const MsgFn *fn;
    } ctx{&fn};
    // libmnl takes a plain function pointer, so the lambda captures nothing and reaches `fn`
    // through ctx.
    auto cb = [](const nlmsghdr *m, void *data) -> int {
        auto *c = static_cast<Ctx *>(data);
        if (*c->fn)
            (*c->fn)(m);
        return MNL_CB_OK;
    };
    for (;;) {
        ssize_t n = mnl_socket_recvfrom(sock_, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno_result("route netlink receive", errno);
        }
        // Checks sequence number and port id, and handles control messages itself, so `fn` sees
        // data messages alone. A refusal by the kernel comes back negative with its code in errno,
        // for example EEXIST for an address that is already there.
        int ret = mnl_cb_run(buf, static_cast<size_t>(n), nlh->nlmsg_seq, portid_, cb, &ctx);
        if (ret < 0)
            return errno_result("route netlink", errno);
        // Stop means the dump is done or the request was acknowledged. Otherwise more parts follow
        // and the loop receives again.
        if (ret == MNL_CB_STOP)
            return {};
    }
}

Result Rtnl::get_link(const std::string &name, LinkInfo &out)
{
    unsigned index = if_nametoindex(name.c_str());
    if (index == 0)
        return Result::fail("no interface named \"" + name + "\"");
    return get_link(static_cast<int>(index), out);
}

Result Rtnl::get_link(int index, LinkInfo &out)
{
    // The acknowledgement follows the RTM_NEWLINK reply and is what lets transact return.
    Request<ifinfomsg> req(RTM_GETLINK, NLM_F_REQUEST | NLM_F_ACK);
    req.msg->ifi_family = AF_UNSPEC;
    req.msg->ifi_index = index;
    bool found = false;
    Result r = transact(req.nlh, [&](const nlmsghdr *m) {
        if (m->nlmsg_type == RTM_NEWLINK) {
            out = LinkInfo{};
            parse_link(m, out);
            found = true;
        }
    });
    if (!r)
        return r;
    if (!found)
        return Result::fail("no interface with index " + std::to_string(index));
    return {};
}

Result Rtnl::dump_addrs(int index, std::vector<Ipv4Addr> &out)
{
    Request<ifaddrmsg> req(RTM_GETADDR, NLM_F_REQUEST | NLM_F_DUMP);
    req.msg->ifa_family = AF_INET;
    // Entries are appended as they arrive, so after a failure `out` may hold part of the list.
    out.clear();
    return transact(req.nlh, [&](const nlmsghdr *m) {
        if (m->nlmsg_type != RTM_NEWADDR)
            return;
        const auto *msg = static_cast<const ifaddrmsg *>(mnl_nlmsg_get_payload(m));
        // The request names no interface, so addresses of the others come back too and are sorted
        // out here.
        if (msg->ifa_family != AF_INET || static_cast<int>(msg->ifa_index) != index)
            return;
        Attrs a = parse_attrs(m, sizeof *msg);
        Ipv4Addr addr;
        addr.prefixlen = msg->ifa_prefixlen;
        addr.scope = msg->ifa_scope;
        addr.flags = a[IFA_FLAGS] ? mnl_attr_get_u32(a[IFA_FLAGS]) : msg->ifa_flags;
        addr.local = attr_ip(a[IFA_LOCAL]);
        // On a point-to-point link IFA_ADDRESS is the peer and differs from IFA_LOCAL; where it is
        // missing, the two are taken as equal.
        addr.address = a[IFA_ADDRESS] ? attr_ip(a[IFA_ADDRESS]) : addr.local;
        if (a[IFA_BROADCAST]) {
            addr.broadcast = attr_ip(a[IFA_BROADCAST]);
            addr.has_broadcast = true;
        }
        out.push_back(addr);
    });
}

Result Rtnl::change_addr(uint16_t type, int index, const Ipv4Addr &a)
{
    uint16_t flags = NLM_F_REQUEST | NLM_F_ACK;
    // With these flags an address that already exists makes the call fail instead of being
    // replaced.
    if (type == RTM_NEWADDR)
        flags |= NLM_F_CREATE | NLM_F_EXCL;
    Request<ifaddrmsg> req(type, flags);
    req.msg->ifa_family = AF_INET;
    req.msg->ifa_prefixlen = a.prefixlen;
    req.msg->ifa_flags = static_cast<uint8_t>(a.flags);
    req.msg->ifa_scope = a.scope;
    req.msg->ifa_index = static_cast<unsigned>(index);
    put_addr(req.nlh, a);
    return transact(req.nlh, nullptr);
}

Result Rtnl::add_addr(int index, const Ipv4Addr &a) { return change_addr(RTM_NEWADDR, index, a); }
Result Rtnl::del_addr(int index, const Ipv4Addr &a) { return change_addr(RTM_DELADDR, index, a); }

Result Rtnl::dump_routes(int oif, std::vector<Ipv4Route> &out)
{
    Request<rtmsg> req(RTM_GETROUTE, NLM_F_REQUEST | NLM_F_DUMP);
    req.msg->rtm_family = AF_INET;
    out.clear();
    return transact(req.nlh, [&](const nlmsghdr *m) {
        if (m->nlmsg_type != RTM_NEWROUTE)
            return;
        const auto *msg = static_cast<const rtmsg *>(mnl_nlmsg_get_payload(m));
        Attrs a = parse_attrs(m, sizeof *msg);
        // rtm_table has eight bits, so the attribute is preferred: it alone can name a table such
        // as 1000.
        uint32_t table = a[RTA_TABLE] ? mnl_attr_get_u32(a[RTA_TABLE]) : msg->rtm_table;
        // Kernel-made routes come back with their address, and cloned ones are cache entries. A
        // route without RTA_OIF, such as a multipath one that lists its next hops elsewhere,
        // cannot be tied to one interface and is skipped.
        if (msg->rtm_family != AF_INET || table == RT_TABLE_LOCAL ||
            msg->rtm_protocol == RTPROT_KERNEL || (msg->rtm_flags & RTM_F_CLONED) || !a[RTA_OIF] ||
            static_cast<int>(mnl_attr_get_u32(a[RTA_OIF])) != oif)
            return;
        Ipv4Route r;
        r.dst_len = msg->rtm_dst_len;
        r.tos = msg->rtm_tos;
        r.protocol = msg->rtm_protocol;
        r.scope = msg->rtm_scope;
        r.type = msg->rtm_type;
        r.table = table;
        r.flags = msg->rtm_flags;
        // The has_ flags keep "absent" apart from zero, so change_route sends back just the
        // attributes the kernel gave. A default route, for one, has no RTA_DST.
        if ((r.has_dst = a[RTA_DST] != nullptr))
            r.dst = attr_ip(a[RTA_DST]);
        if ((r.has_gateway = a[RTA_GATEWAY] != nullptr))
            r.gateway = attr_ip(a[RTA_GATEWAY]);
        if ((r.has_prefsrc = a[RTA_PREFSRC] != nullptr))
            r.prefsrc = attr_ip(a[RTA_PREFSRC]);
        if ((r.has_priority = a[RTA_PRIORITY] != nullptr))
            r.priority = mnl_attr_get_u32(a[RTA_PRIORITY]);
        if (a[RTA_METRICS]) {
            const auto *p = static_cast<const uint8_t *>(mnl_attr_get_payload(a[RTA_METRICS]));
            // Copied, because the attribute points into the receive buffer. The bytes are not
            // interpreted, and add_route returns them unchanged.
            r.metrics.assign(p, p + mnl_attr_get_payload_len(a[RTA_METRICS]));
        }
        out.push_back(std::move(r));
    });
}

// Builds the message for both adding and deleting. Ipv4Route holds no interface, so a route dumped
// from one can be added on another by passing a different oif.
Result Rtnl::change_route(uint16_t type, uint16_t flags, const Ipv4Route &r, int oif)
{
    Request<rtmsg> req(type, NLM_F_REQUEST | NLM_F_ACK | flags);
    req.msg->rtm_family = AF_INET;
    req.msg->rtm_dst_len = r.dst_len;
    req.msg->rtm_tos = r.tos;
    req.msg->rtm_protocol = r.protocol;
    // In a deletion, RT_SCOPE_NOWHERE matches a route of any scope.
    req.msg->rtm_scope = type == RTM_DELROUTE ? static_cast<uint8_t>(RT_SCOPE_NOWHERE) : r.scope;
    req.msg->rtm_type = r.type;
    // Table 254 fits the header field; table 1000 does not, so the header says unspecified and
    // RTA_TABLE below carries the number.
    req.msg->rtm_table = r.table < 256 ? static_cast<uint8_t>(r.table)
                                       : static_cast<uint8_t>(RT_TABLE_UNSPEC);
    // Other flags in a dumped route can report state, such as a dead next hop, and are no part of
    // a request.
    req.msg->rtm_flags = r.flags & RTNH_F_ONLINK;
    mnl_attr_put_u32(req.nlh, RTA_TABLE, r.table);
    if (r.has_dst)
        mnl_attr_put_u32(req.nlh, RTA_DST, r.dst);
    if (r.has_gateway)
        mnl_attr_put_u32(req.nlh, RTA_GATEWAY, r.gateway);
    if (r.has_prefsrc)
        mnl_attr_put_u32(req.nlh, RTA_PREFSRC, r.prefsrc);
    if (r.has_priority)
        mnl_attr_put_u32(req.nlh, RTA_PRIORITY, r.priority);
    // Metrics are left out of a deletion, so the route is picked by its other fields.
    if (!r.metrics.empty() && type == RTM_NEWROUTE)
        mnl_attr_put(req.nlh, RTA_METRICS, r.metrics.size(), r.metrics.data());
    mnl_attr_put_u32(req.nlh, RTA_OIF, static_cast<uint32_t>(oif));
    return transact(req.nlh, nullptr);
}

Result Rtnl::add_route(const Ipv4Route &r, int oif)
{
    return change_route(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, r, oif);
}

Result Rtnl::del_route(const Ipv4Route &r, int oif)
{
    return change_route(RTM_DELROUTE, 0, r, oif);
}

bool rtnl_parse_route_answer(const nlmsghdr *nlh, RouteAnswer &out)
{
    if (nlh->nlmsg_type != RTM_NEWROUTE)
        return false;
    const auto *msg = static_cast<const rtmsg *>(mnl_nlmsg_get_payload(nlh));
    Attrs a = parse_attrs(nlh, sizeof *msg);
    // Unlike rtnl_parse_event, this leaves `out` untouched when the message is of another type.
    out = RouteAnswer{};
    // Says that the kernel gave a route, not that it forwards: the caller has to look at `type`
    // too.
    out.found = true;
    out.type = msg->rtm_type;
    if (a[RTA_OIF])
        out.oif = static_cast<int>(mnl_attr_get_u32(a[RTA_OIF]));
    out.gateway = attr_ip(a[RTA_GATEWAY]);
    return true;
}

namespace {

void put_route_query(nlmsghdr *nlh, rtmsg *msg, uint32_t dst)
{
    msg->rtm_family = AF_INET;
    // All 32 bits count: the question is about a single address.
    msg->rtm_dst_len = 32;
    mnl_attr_put_u32(nlh, RTA_DST, dst);
}

} // namespace

// An error is not passed on: "no route" and a failed socket both leave `found` false.
RouteAnswer Rtnl::lookup_route(uint32_t dst)
{
    Request<rtmsg> req(RTM_GETROUTE, NLM_F_REQUEST | NLM_F_ACK);
    put_route_query(req.nlh, req.msg, dst);
    RouteAnswer ans;
    (void)transact(req.nlh, [&](const nlmsghdr *m) { (void)rtnl_parse_route_answer(m, ans); });
    return ans;
}

// As with lookup_route, a missing entry and a failed request look alike: `found` stays false.
NeighAnswer Rtnl::lookup_neigh(int ifindex, uint32_t ip)
{
    Request<ndmsg> req(RTM_GETNEIGH, NLM_F_REQUEST | NLM_F_ACK);
    req.msg->ndm_family = AF_INET;
    req.msg->ndm_ifindex = ifindex;
    mnl_attr_put_u32(req.nlh, NDA_DST, ip);
    NeighAnswer ans;
    (void)transact(req.nlh, [&](const nlmsghdr *m) {
        if (m->nlmsg_type != RTM_NEWNEIGH)
            return;
        RtnlEvent ev;
        parse_neigh(m, ev);
        ans = ev.neigh;
    });
    return ans;
}

Result Rtnl::dump_events(uint16_t type, uint8_t family, RtnlEvent::Kind kind,
                         std::vector<RtnlEvent> &out)
{
    DumpRequest req(type, family);
    out.clear();
    return transact(req.nlh(), [&](const nlmsghdr *m) {
        RtnlEvent ev;
        // Dump replies are RTM_NEW messages, so the notice parser reads them and `removed` is
        // false.
        if (rtnl_parse_event(m, ev) && ev.kind == kind)
            out.push_back(ev);
    });
}

Result Rtnl::dump_fdb(std::vector<RtnlEvent> &out)
{
    return dump_events(RTM_GETNEIGH, AF_BRIDGE, RtnlEvent::Kind::fdb, out);
}

Result Rtnl::dump_links(std::vector<RtnlEvent> &out)
{
    return dump_events(RTM_GETLINK, AF_UNSPEC, RtnlEvent::Kind::link, out);
}

Result Rtnl::dump_neighs(std::vector<RtnlEvent> &out)
{
    return dump_events(RTM_GETNEIGH, AF_INET, RtnlEvent::Kind::neigh, out);
}

Result Rtnl::open_queries() { return open_nonblocking(0); }

unsigned Rtnl::send_route_query(uint32_t dst)
{
    // No acknowledgement is asked for: the answer is either the route or an error message, both
    // with the returned sequence number.
    Request<rtmsg> req(RTM_GETROUTE, NLM_F_REQUEST);
    put_route_query(req.nlh, req.msg, dst);
    return send_unwaited(req.nlh);
}

unsigned Rtnl::send_unwaited(nlmsghdr *nlh)
{
    // Numbering starts at 1, which leaves 0 free to mean "not sent". A failed send still uses up
    // its number.
    const unsigned seq = nlh->nlmsg_seq = seq_++;
    return mnl_socket_sendto(sock_, nlh, nlh->nlmsg_len) < 0 ? 0 : seq;
}

unsigned Rtnl::send_dump(uint16_t type, uint8_t family)
{
    DumpRequest req(type, family);
    return send_unwaited(req.nlh());
}

unsigned Rtnl::send_neigh_use(int ifindex, uint32_t ip)
{
    // Without NLM_F_CREATE a missing entry is not made; the kernel answers with an error instead.
    // Success brings no message, as no acknowledgement is requested.
    Request<ndmsg> req(RTM_NEWNEIGH, NLM_F_REQUEST | NLM_F_REPLACE);
    req.msg->ndm_family = AF_INET;
    req.msg->ndm_ifindex = ifindex;
    req.msg->ndm_state = NUD_NONE;
    req.msg->ndm_flags = NTF_USE;
    mnl_attr_put_u32(req.nlh, NDA_DST, ip);
    return send_unwaited(req.nlh);
}

bool Rtnl::read_pending(const std::function<void(const nlmsghdr *)> &fn)
{
    // Separate from transact's buffer, so `fn` may make a blocking call on another Rtnl while
    // these messages are being walked. It must not call read_pending or drain again.
    static char buf[kBufSize];
    for (;;) {
        ssize_t n = recv(fd(), buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            // An empty queue ends the loop with true, and so does any other error except ENOBUFS.
            // After an overrun the function returns at once, and messages still queued wait for
            // the next call.
            return errno != ENOBUFS;
        }
        auto *nlh = reinterpret_cast<const nlmsghdr *>(buf);
        int len = static_cast<int>(n);
        // One receive can hold several messages. They are passed on raw, including errors and the
        // end of a dump, which the caller needs to tell when an answer is complete.
        for (; mnl_nlmsg_ok(nlh, len); nlh = mnl_nlmsg_next(nlh, &len))
            fn(nlh);
    }
}

// Messages that rtnl_parse_event turns down are dropped silently. The event lives for the length
// of the call, so `fn` copies what it keeps.
bool Rtnl::drain(const std::function<void(const RtnlEvent &)> &fn)
{
    return read_pending([&fn](const nlmsghdr *nlh) {
        RtnlEvent ev;
        if (rtnl_parse_event(nlh, ev))
            fn(ev);
    });
}

} // namespace vok::live
