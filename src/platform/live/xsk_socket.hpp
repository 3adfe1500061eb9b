// An AF_XDP socket on one receive queue of a port, in copy mode, with its
// own UMEM: the first half of the UMEM's frames feed the receive side
// (fill ring), the second half the transmit side.
//
// Receive: the frames the port's XDP program redirected here, handed out
// from the receive ring; each frame's buffer goes back to the fill ring
// once the sink returns.  What the kernel could not put into the ring is
// dropped by the kernel before anyone pays for it, and counted there
// (`read_stats`).
//
// Transmit: a frame is copied into a free transmit buffer and described in
// the transmit ring; `flush` makes the kernel send what is described.
// Buffers come back through the completion ring.  A frame that finds no
// free buffer or no room in the ring is dropped and counted.
//
// One thread owns a socket: nothing here locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/live/live_result.hpp"
#include "platform/live/port_counters.hpp"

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

class XskSocket {
public:
    using FrameSink = void (*)(void *ctx, uint8_t *frame, uint32_t len);

    XskSocket() = default;
    ~XskSocket();
    XskSocket(const XskSocket &) = delete;
    XskSocket &operator=(const XskSocket &) = delete;

    // Binds a copy-mode socket to queue `queue` of the interface.
    // `max_frame` is the longest frame the socket must carry.
    static Result open(const std::string &ifname, int ifindex, unsigned queue, unsigned max_frame,
                       XskSocket &out);
    int fd() const { return fd_; }

    // Hands at most `budget` frames to `sink` and gives their buffers back
    // to the kernel.  Returns the frames handed out.
    unsigned receive(FrameSink sink, void *ctx, unsigned budget);

    // Describes a copy of frame[0..len) for the next flush; false when no
    // buffer or ring slot is free (the frame is not taken).
    bool queue(const uint8_t *frame, uint32_t len);
    bool has_queued() const { return queued_ != 0; }
    // Makes the kernel send every described frame.  Returns the frames the
    // kernel dropped while sending (a full queue at the device).
    unsigned flush();

    // Puts the kernel's loss counts of the receive side into `c`.
    void read_stats(PortCounters &c) const;

private:
    void close_all();
    void reap_completions();

    int fd_ = -1;
    uint8_t *umem_ = nullptr;
    size_t umem_len_ = 0;
    uint32_t frame_size_ = 0;
    uint32_t frames_ = 0;
    XskRing rx_, tx_, fill_, comp_;
    uint64_t *free_tx_ = nullptr; // stack of free transmit buffers
    uint32_t free_count_ = 0;
    uint32_t queued_ = 0;
};

} // namespace vok::live
