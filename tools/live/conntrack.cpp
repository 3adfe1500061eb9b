/*
 * Speaks ctnetlink with the kernel through libmnl and libnetfilter_conntrack, in two roles that
 * take separate Conntrack objects. One opened with open_events joins the multicast groups, and
 * drain passes its messages through ct_parse to a callback. One opened with open_requests sends
 * dumps and batched updates: queue_update fills batch_, flush_updates sends it, and drain_answers
 * matches the kernel's answers by sequence number against unanswered_. Flows are parsed into
 * scratch_, so the open call must succeed before anything is read.
 */
#include "conntrack.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <libmnl/libmnl.h>
#include <libnetfilter_conntrack/libnetfilter_conntrack.h>
#include <libnetfilter_conntrack/libnetfilter_conntrack_tcp.h>
#include <sys/socket.h>

#include "net/protocols.hpp"

namespace vok::live {

namespace {

constexpr size_t kRecvBuf = 1u << 16;
constexpr uint8_t kProtoTcp = ipproto_tcp;
constexpr uint8_t kProtoUdp = ipproto_udp;
constexpr size_t kMaxUnanswered = 1u << 16;

nlmsghdr *put_ct_header(char *buf, uint8_t msg_type, uint16_t flags, unsigned seq)
{
    nlmsghdr *nlh = mnl_nlmsg_put_header(buf);
    // The subsystem goes in the high byte and the message in the low one: subsystem 1 with
    // IPCTNL_MSG_CT_GET, also 1, gives 0x0101. ct_parse splits the type the same way.
    nlh->nlmsg_type = static_cast<uint16_t>((NFNL_SUBSYS_CTNETLINK << 8) | msg_type);
    nlh->nlmsg_flags = flags;
    nlh->nlmsg_seq = seq;
    auto *nfh = static_cast<nfgenmsg *>(mnl_nlmsg_put_extra_header(nlh, sizeof(nfgenmsg)));
    nfh->nfgen_family = AF_INET;
    nfh->version = NFNETLINK_V0;
    nfh->res_id = 0;
    return nlh;
}

// Reads every datagram waiting on `fd` (without blocking) into `buf` and
// passes each netlink message in it to `fn`.  Returns the errno that ended
// the reading: EAGAIN once all is read, ENOBUFS when the socket overran and
// messages were lost.  Each caller brings its own buffer, so that a reader
// called from another's `fn` cannot overwrite the messages being walked.
template <class Fn> int read_pending(int fd, char (&buf)[kRecvBuf], Fn &&fn, unsigned max_reads = ~0u)
{
    for (unsigned reads = 0;; ++reads) {
        // A spent budget looks to the caller just like an empty socket. An interrupted recv counts
        // too, so `max_reads` bounds attempts, not datagrams.
        if (reads == max_reads)
            return EAGAIN;
        ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        int len = static_cast<int>(n);
        for (auto *nlh = reinterpret_cast<const nlmsghdr *>(buf); mnl_nlmsg_ok(nlh, len);
             nlh = mnl_nlmsg_next(nlh, &len))
            fn(nlh);
    }
}

uint32_t read_sysctl_u32(const char *path, uint32_t fallback)
{
    FILE *f = std::fopen(path, "re");
    if (!f)
        return fallback;
    unsigned long v = 0;
    int got = std::fscanf(f, "%lu", &v);
    std::fclose(f);
    return got == 1 && v > 0 ? static_cast<uint32_t>(v) : fallback;
}

} // namespace

// Use `out` and `kind` only when this returns true: `kind` is set before the body is parsed and
// `out` is filled before the protocol is checked, so a refused message may have changed both.
bool ct_parse(const nlmsghdr *nlh, nf_conntrack *ct, CtFlow &out, CtEventKind &kind)
{
    if ((nlh->nlmsg_type >> 8) != NFNL_SUBSYS_CTNETLINK)
        return false;
    const uint8_t type = nlh->nlmsg_type & 0xff;
    if (type == IPCTNL_MSG_CT_NEW)
        kind = (nlh->nlmsg_flags & (NLM_F_CREATE | NLM_F_EXCL)) ? CtEventKind::created
                                                                : CtEventKind::updated;
    else if (type == IPCTNL_MSG_CT_DELETE)
        kind = CtEventKind::destroyed;
    else
        return false;
    if (nfct_nlmsg_parse(nlh, ct) < 0)
        return false;
    if (nfct_get_attr_u8(ct, ATTR_L3PROTO) != AF_INET)
        return false;
    out = CtFlow{};
    out.proto = nfct_get_attr_u8(ct, ATTR_L4PROTO);
    if (out.proto != kProtoTcp && out.proto != kProtoUdp)
        return false;
    out.id = nfct_attr_is_set(ct, ATTR_ID) > 0 ? nfct_get_attr_u32(ct, ATTR_ID) : 0;
    out.orig = {nfct_get_attr_u32(ct, ATTR_ORIG_IPV4_SRC), nfct_get_attr_u32(ct, ATTR_ORIG_IPV4_DST),
                nfct_get_attr_u16(ct, ATTR_ORIG_PORT_SRC), nfct_get_attr_u16(ct, ATTR_ORIG_PORT_DST)};
    out.reply = {nfct_get_attr_u32(ct, ATTR_REPL_IPV4_SRC),
                 nfct_get_attr_u32(ct, ATTR_REPL_IPV4_DST), nfct_get_attr_u16(ct, ATTR_REPL_PORT_SRC),
                 nfct_get_attr_u16(ct, ATTR_REPL_PORT_DST)};
    if (nfct_attr_is_set(ct, ATTR_STATUS) > 0)
        out.status = nfct_get_attr_u32(ct, ATTR_STATUS);
    if (out.proto == kProtoTcp && nfct_attr_is_set(ct, ATTR_TCP_STATE) > 0) {
        out.tcp_state = nfct_get_attr_u8(ct, ATTR_TCP_STATE);
        out.has_tcp_state = true;
    }
    return true;
}

// Any protocol but TCP gets the UDP value. The file is read at each call, so a changed sysctl
// shows at the next one. The fallbacks are in seconds: 432000 is five days.
uint32_t ct_keepalive_timeout(uint8_t proto)
{
    if (proto == kProtoTcp)
        return read_sysctl_u32("/proc/sys/net/netfilter/nf_conntrack_tcp_timeout_established",
                               432000);
    return read_sysctl_u32("/proc/sys/net/netfilter/nf_conntrack_udp_timeout_stream", 120);
}

Conntrack::~Conntrack()
{
    if (scratch_)
        nfct_destroy(scratch_);
    if (sock_)
        mnl_socket_close(sock_);
}

int Conntrack::fd() const { return sock_ ? mnl_socket_get_fd(sock_) : -1; }

Result Conntrack::open_events()
{
    scratch_ = nfct_new();
    if (!scratch_)
        return Result::fail_errno("conntrack: no connection object", errno);
    sock_ = mnl_socket_open2(NETLINK_NETFILTER, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (!sock_)
        return Result::fail_errno("conntrack event socket", errno);
    if (mnl_socket_bind(sock_, NFCT_ALL_CT_GROUPS, MNL_SOCKET_AUTOPID) < 0) {
        if (errno == EPERM)
            return Result::fail("conntrack events need CAP_NET_ADMIN (run vok run as root)");
        return Result::fail_errno("conntrack events (is nf_conntrack_netlink available?)", errno);
    }
    // Asks for 8 MiB, so that a longer burst fits before events are lost. The forced form may pass
    // the system's limit but needs CAP_NET_ADMIN; the plain one is capped, and its failure only
    // leaves a smaller buffer.
    int size = 8 << 20;
    if (setsockopt(fd(), SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) < 0)
        (void)setsockopt(fd(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    portid_ = mnl_socket_get_portid(sock_);
    return {};
}

Result Conntrack::open_requests()
{
    scratch_ = nfct_new();
    if (!scratch_)
        return Result::fail_errno("conntrack: no connection object", errno);
    // Blocking, unlike the event socket: dump waits in its receive call for the next part of the
    // reply.
    sock_ = mnl_socket_open2(NETLINK_NETFILTER, SOCK_CLOEXEC);
    if (!sock_)
        return Result::fail_errno("conntrack socket", errno);
    if (mnl_socket_bind(sock_, 0, MNL_SOCKET_AUTOPID) < 0)
        return Result::fail_errno("conntrack socket bind", errno);
    portid_ = mnl_socket_get_portid(sock_);
    return {};
}

bool Conntrack::drain(const FlowFn &fn, unsigned max_reads)
{
    // Static, so shared by all objects: drain must not run on two threads at once or be called
    // again from its own `fn`.
    static char buf[kRecvBuf];
    return read_pending(
               fd(), buf,
               [&](const nlmsghdr *nlh) {
                   CtFlow flow;
                   CtEventKind kind;
                   if (ct_parse(nlh, scratch_, flow, kind))
                       fn(kind, flow);
               },
               max_reads) != ENOBUFS;
}

Result Conntrack::dump(const FlowFn &fn)
{
    char req[MNL_SOCKET_BUFFER_SIZE];
    unsigned seq = seq_++;
    nlmsghdr *nlh = put_ct_header(req, IPCTNL_MSG_CT_GET, NLM_F_REQUEST | NLM_F_DUMP, seq);
    if (mnl_socket_sendto(sock_, nlh, nlh->nlmsg_len) < 0)
        return Result::fail_errno("conntrack dump", errno);
    struct Ctx {
        const FlowFn *fn;
        nf_conntrack *ct;
    } ctx{&fn, scratch_};
    auto cb = [](const nlmsghdr *m, void *data) -> int {
        auto *c = static_cast<Ctx *>(data);
        CtFlow flow;
        CtEventKind kind;
        // The kind from ct_parse is dropped here: listed entries lack the create flag and would
        // pass for updates.
        if (ct_parse(m, c->ct, flow, kind))
            (*c->fn)(CtEventKind::created, flow);
        return MNL_CB_OK;
    };
    static char buf[kRecvBuf];
    for (;;) {
        ssize_t n = mnl_socket_recvfrom(sock_, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return Result::fail_errno("conntrack dump", errno);
        }
        // Checks each message against `seq` and portid_ and fails on a mismatch. Answers to
        // updates arrive on this same socket, so read them with drain_answers before starting a
        // dump.
        int ret = mnl_cb_run(buf, static_cast<size_t>(n), seq, portid_, cb, &ctx);
        if (ret < 0)
            return Result::fail_errno("conntrack dump", errno);
        if (ret == MNL_CB_STOP)
            return {};
    }
}

void Conntrack::queue_update(uint8_t proto, const CtTuple &orig, uint32_t timeout_s, bool liberal)
{
    // Each update is built from an object of its own: the scratch object
    // holds whatever was parsed last (a dumped connection's TCP state, say),
    // and an update must set nothing but its own attributes.  One that finds
    // no memory is not sent and counts as refused.
    nf_conntrack *ct = nfct_new();
    if (!ct) {
        refused_++;
        return;
    }
    // Keeps 512 bytes for one message: with 65536 in batch_, a length of 65024 still takes
    // another, while 65028 is sent first. This flush has no callback, so a failed send shows only
    // in refused_.
    if (batch_len_ + 512 > sizeof batch_)
        flush_updates(nullptr);
    const unsigned seq = seq_++;
    if (batch_len_ == 0)
        batch_first_seq_ = seq;
    // There is no create flag, so the kernel changes an existing entry but makes no new one: a
    // connection that has ended meanwhile is answered with ENOENT.
    nlmsghdr *nlh = put_ct_header(batch_ + batch_len_, IPCTNL_MSG_CT_NEW, NLM_F_REQUEST | NLM_F_ACK,
                                  seq);
    // Every update is answered; the bound only matters when answers were lost.
    if (unanswered_.size() >= kMaxUnanswered)
        unanswered_.erase(unanswered_.begin());
    unanswered_[seq] = Asked{proto, orig};
    nfct_set_attr_u8(ct, ATTR_L3PROTO, AF_INET);
    nfct_set_attr_u32(ct, ATTR_IPV4_SRC, orig.src);
    nfct_set_attr_u32(ct, ATTR_IPV4_DST, orig.dst);
    nfct_set_attr_u8(ct, ATTR_L4PROTO, proto);
    nfct_set_attr_u16(ct, ATTR_PORT_SRC, orig.sport);
    nfct_set_attr_u16(ct, ATTR_PORT_DST, orig.dport);
    nfct_set_attr_u32(ct, ATTR_TIMEOUT, timeout_s);
    if (liberal && proto == kProtoTcp) {
        // The mask names the bits to change, so only the liberal flag is switched on and the
        // connection's other TCP flags stay.
        nfct_set_attr_u8(ct, ATTR_TCP_FLAGS_ORIG, IP_CT_TCP_FLAG_BE_LIBERAL);
        nfct_set_attr_u8(ct, ATTR_TCP_MASK_ORIG, IP_CT_TCP_FLAG_BE_LIBERAL);
        nfct_set_attr_u8(ct, ATTR_TCP_FLAGS_REPL, IP_CT_TCP_FLAG_BE_LIBERAL);
        nfct_set_attr_u8(ct, ATTR_TCP_MASK_REPL, IP_CT_TCP_FLAG_BE_LIBERAL);
    }
    nfct_nlmsg_build(nlh, ct);
    batch_len_ += NLMSG_ALIGN(nlh->nlmsg_len);
    nfct_destroy(ct);
}

void Conntrack::flush_updates(const RefusalFn &refused)
{
    if (batch_len_ == 0)
        return;
    if (mnl_socket_sendto(sock_, batch_, batch_len_) < 0) {
        // None of the batch reached the kernel.
        const int err = errno;
        // Lower sequence numbers belong to batches already sent, whose answers may still come.
        // `refused` must not queue an update here: the loop would reach its entry too, and
        // batch_len_ is cleared afterwards.
        for (auto it = unanswered_.lower_bound(batch_first_seq_); it != unanswered_.end();) {
            refused_++;
            if (refused)
                refused(it->second.proto, it->second.orig, err);
            it = unanswered_.erase(it);
        }
    }
    batch_len_ = 0;
}

void Conntrack::drain_answers(const RefusalFn &refused)
{
    static char buf[kRecvBuf];
    (void)read_pending(fd(), buf, [&](const nlmsghdr *nlh) {
        if (nlh->nlmsg_type != NLMSG_ERROR)
            return;
        const auto *err = static_cast<const nlmsgerr *>(mnl_nlmsg_get_payload(nlh));
        auto it = unanswered_.find(nlh->nlmsg_seq);
        if (it == unanswered_.end())
            return;
        // Copied and erased before the callback runs, so `refused` can queue another update
        // without disturbing the tuple it was given.
        const Asked asked = it->second;
        unanswered_.erase(it);
        if (err->error != 0) {
            refused_++;
            // The kernel sends the errno negated: -2 in the message reaches `refused` as 2,
            // ENOENT.
            if (refused)
                refused(asked.proto, asked.orig, -err->error);
        }
    });
}

} // namespace vok::live
