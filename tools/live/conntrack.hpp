// The kernel's connection tracking as vok run sees it: events and dumps
// parsed into flows, and the updates vok run sends back (timeout refresh,
// liberal TCP window tracking).  Addresses and ports in network byte order.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "platform/live/live_result.hpp"

struct mnl_socket;
struct nf_conntrack;
struct nlmsghdr;

namespace vok::live {

struct CtTuple {
    uint32_t src = 0;
    uint32_t dst = 0;
    uint16_t sport = 0;
    uint16_t dport = 0;
    bool operator==(const CtTuple &) const = default;
};

struct CtFlow {
    uint32_t id = 0;
    uint8_t proto = 0; // 6 TCP, 17 UDP (others are not parsed into flows)
    CtTuple orig;
    CtTuple reply;
    uint32_t status = 0;   // IPS_* bits
    uint8_t tcp_state = 0; // TCP_CONNTRACK_*, TCP only
    bool has_tcp_state = false;
};

enum class CtEventKind { created, updated, destroyed };

// Parses one ctnetlink message; false for anything but an IPv4 TCP or UDP
// connection.
bool ct_parse(const nlmsghdr *nlh, nf_conntrack *scratch, CtFlow &out, CtEventKind &kind);

// The updates the connection agent sends to the kernel's connection
// tracking.
class CtUpdates {
public:
    virtual ~CtUpdates() = default;
    // Queues an update that carries the original tuple and the timeout
    // only (an update that names anything else is refused for translated
    // connections).  `liberal` also switches the TCP window tracking of
    // both directions to liberal, so that the segments the kernel sees
    // after a stretch carried by the fast path are not taken as out of
    // window.
    virtual void queue_update(uint8_t proto, const CtTuple &orig, uint32_t timeout_s,
                              bool liberal) = 0;
};

class Conntrack : public CtUpdates {
public:
    Conntrack() = default;
    ~Conntrack();
    Conntrack(const Conntrack &) = delete;
    Conntrack &operator=(const Conntrack &) = delete;

    // Listens to new, update and destroy events.
    Result open_events();
    // A socket for dumps and updates.
    Result open_requests();
    int fd() const;

    using FlowFn = std::function<void(CtEventKind, const CtFlow &)>;
    // Events: reads what is pending, at most `max_reads` datagrams (a
    // datagram holds one event or a few), so that a burst is taken in
    // bounded portions; what is left stays readable.  False when events
    // were lost.
    bool drain(const FlowFn &fn, unsigned max_reads = ~0u);
    // Every tracked connection, as "created" events.
    Result dump(const FlowFn &fn);

    void queue_update(uint8_t proto, const CtTuple &orig, uint32_t timeout_s, bool liberal) override;
    // Called for each update the kernel refused (or that could not be
    // sent), with the errno.
    using RefusalFn = std::function<void(uint8_t proto, const CtTuple &orig, int err)>;
    // Sends what was queued.  The kernel's answers are read by
    // drain_answers.
    void flush_updates(const RefusalFn &refused);
    // Reads the answers to earlier updates; counts the refused ones and
    // names each.
    void drain_answers(const RefusalFn &refused);
    uint64_t updates_refused() const { return refused_; }

private:
    mnl_socket *sock_ = nullptr;
    nf_conntrack *scratch_ = nullptr;
    unsigned portid_ = 0;
    unsigned seq_ = 1;
    struct Asked {
        uint8_t proto;
        CtTuple orig;
    };
    std::map<unsigned, Asked> unanswered_; // update seq -> what it was for
    unsigned batch_first_seq_ = 0;
    char batch_[1 << 16];
    size_t batch_len_ = 0;
    uint64_t refused_ = 0;
};

// The kernel's timeouts for a flow that vok run keeps alive: the TCP
// established timeout or the UDP stream timeout of this network namespace.
uint32_t ct_keepalive_timeout(uint8_t proto);

} // namespace vok::live
