// AF_XDP sockets in copy mode, one per port (receive queue 0), and the
// buffers they share.
//
// Every port's socket works on one UMEM (the first socket registers it, the
// others bind to it with XDP_SHARED_UMEM), so that a frame received on one
// port leaves on another from the very buffer the kernel wrote it into:
// the engine's packet is built around that buffer (skb_build) and the
// transmit ring is given the buffer itself.  A buffer is in the pool, lent
// to the kernel (a fill ring or a receive ring), or held: by the packet
// built around it until the packet is released, and by each transmit
// descriptor naming it until its completion comes back.  It returns to the
// pool when the last holder lets go.
//
// Receive: the frames the port's XDP program redirected here, handed out
// from the receive ring.  A frame's buffer goes back to the pool when the
// sink returns, unless the sink built a packet around it
// (`build_packet`); then it goes back when the packet is released or, when
// the packet was sent from it, when the send completes.  The fill ring is
// topped up from the pool before each receive.  What the kernel could not
// put into the ring is dropped by the kernel before anyone pays for it, and
// counted there (`read_stats`).
//
// Transmit: `send_packet` describes a packet built around a buffer of this
// UMEM in the transmit ring as it stands; any other frame is copied into a
// buffer from the pool (`queue`).  `flush` makes the kernel send what is
// described.  A frame that finds no buffer or no room in the ring is not
// taken.
//
// One thread owns every socket of a UMEM: nothing here locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/live/live_result.hpp"
#include "platform/live/port_counters.hpp"

struct sk_buff;

namespace vok::live {

struct XskRing {
    uint32_t *producer = nullptr;
    uint32_t *consumer = nullptr;
    void *descs = nullptr;
    uint32_t mask = 0;
    uint32_t head = 0; // our side's position: producer or consumer
    void *map = nullptr;
    size_t map_len = 0;
};

class XskUmem {
public:
    ~XskUmem();
    XskUmem(const XskUmem &) = delete;
    XskUmem &operator=(const XskUmem &) = delete;

    // `frames` buffers of `frame_size` bytes, all in the pool.
    static Result create(uint32_t frame_size, uint32_t frames, std::shared_ptr<XskUmem> &out);

    uint8_t *base() const { return base_; }
    size_t length() const { return size_t{frames_} * frame_size_; }
    uint32_t frame_size() const { return frame_size_; }
    uint64_t buffer_of(uint64_t addr) const { return addr - addr % frame_size_; }
    uint32_t free_count() const { return free_count_; }

    // A free buffer out of the pool, or back into it (nobody holds it).
    bool take(uint64_t &addr);
    void give(uint64_t addr);
    // A buffer held by a packet built around it and by each transmit
    // descriptor that names it goes back to the pool when the last of them
    // lets go: a packet may be released before or after its send completes.
    void hold(uint64_t addr) { holds_[addr / frame_size_]++; }
    void drop(uint64_t addr)
    {
        if (--holds_[addr / frame_size_] == 0)
            give(addr);
    }

    // The release of a packet built around one of the buffers (its hold).
    static void release_block(void *ctx, unsigned char *buf);

    // The socket the UMEM is registered with (the others bind to it).
    int registered_fd = -1;

private:
    XskUmem() = default;

    uint8_t *base_ = nullptr;
    uint32_t frame_size_ = 0;
    uint32_t frames_ = 0;
    std::unique_ptr<uint64_t[]> free_; // stack of free buffers
    uint32_t free_count_ = 0;
    std::unique_ptr<uint32_t[]> holds_;
};

class XskSocket {
public:
    using FrameSink = void (*)(void *ctx, uint8_t *frame, uint32_t len);

    XskSocket() = default;
    ~XskSocket();
    XskSocket(const XskSocket &) = delete;
    XskSocket &operator=(const XskSocket &) = delete;

    // Binds a copy-mode socket to queue `queue` of the interface.
    // `max_frame` is the longest frame the socket must carry.  With `umem`
    // empty the socket makes and registers the UMEM and sets `umem`;
    // otherwise it shares the given one (refused when its buffers are too
    // short for max_frame).  The socket lends the kernel up to `lend`
    // buffers for receive (at most kMaxLend): a port with several queues
    // shares its part of the UMEM among them.
    static constexpr uint32_t kMaxLend = 1024;
    static Result open(const std::string &ifname, int ifindex, unsigned queue, unsigned max_frame,
                       std::shared_ptr<XskUmem> &umem, XskSocket &out, uint32_t lend = kMaxLend);
    int fd() const { return fd_; }

    // Hands at most `budget` frames to `sink`.  Returns the frames handed out.
    unsigned receive(FrameSink sink, void *ctx, unsigned budget);

    // During a sink call, for the frame handed out: a packet built around
    // its buffer (the buffer is the packet's until it is released); null
    // for any other frame, or when no packet record can be had.
    struct sk_buff *build_packet(uint8_t *frame, uint32_t len);

    // Describes a packet built around a buffer of this socket's UMEM for the
    // next flush, from that buffer (which stays out of the pool until the
    // send completes, whenever the packet is released); false for any other
    // packet, or when the ring is full (the packet is not taken).
    bool send_packet(const struct sk_buff *skb);
    // Describes a copy of frame[0..len) for the next flush; false when no
    // buffer or ring slot is free (the frame is not taken).
    bool queue(const uint8_t *frame, uint32_t len);
    // Frames described and not yet taken by the kernel.
    bool has_queued() const { return queued_ != 0; }
    // Makes the kernel send the described frames, up to the first one the
    // device drops for a full queue: those behind it stay described for
    // the next flush.  Returns the frames the kernel dropped.
    unsigned flush();

    // Adds the kernel's loss counts of the receive side (totals since the
    // socket was bound) to `c`.
    void read_stats(PortCounters &c) const;

private:
    void close_all();
    void reap_completions();
    void refill();
    bool tx_ring_full() const;
    void describe(uint64_t addr, uint32_t len);

    int fd_ = -1;
    std::shared_ptr<XskUmem> umem_;
    XskRing rx_, tx_, fill_, comp_;
    uint32_t lent_ = 0; // buffers in the fill and receive rings
    uint32_t lend_ = kMaxLend;
    uint32_t queued_ = 0;
    // The frame in delivery: its buffer, and whether a packet took it.
    uint64_t delivering_ = 0;
    const uint8_t *delivering_frame_ = nullptr;
    bool taken_ = false;
};

} // namespace vok::live
