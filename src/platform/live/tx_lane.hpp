// One sender thread's share of a port's transmit.
//
// A port with sender threads has one lane per thread.  The forwarding
// thread copies each frame into the ring of its flow's lane (FlowLanes,
// by `flow_lane_hash`: the frames of one connection take the same lane
// while they come, so they leave in the order they came) and publishes the ring once
// per batch; the lane's sender thread sends what was published through
// the lane's own packet socket, bound to the port's interface, which
// receives nothing.  How it sends is the lane's primitive:
//
// - sendmmsg: one call per batch, one message per frame;
// - tx_ring: a PACKET_TX_RING (TPACKET_V2) mapped into the process; the
//   frames are copied into its slots and one send() makes the kernel send
//   every slot filled.  A slot comes back when the kernel is done with its
//   frame; a frame the device's queue refused stays in its slot and goes
//   with the next send();
// - io_uring: one submission per frame and one io_uring_enter per batch,
//   which waits for the batch's completions.
//
// A frame the device refuses under sendmmsg or io_uring (its queue is
// full) is dropped and counted.  The lane counts what it sent in atomics
// that the forwarding thread reads for `vok status`.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/live/live_result.hpp"
#include "platform/live/tx_ring.hpp"

struct iovec;
struct mmsghdr;

namespace vok::live {

enum class TxPrimitive { sendmmsg, tx_ring, io_uring, af_xdp };

// "sendmmsg", "tx_ring", "io_uring", "af_xdp": the option's words.
const char *tx_primitive_name(TxPrimitive p);

// What one send call (or one lane's batch) moved.
struct TxCounts {
    uint64_t frames = 0, bytes = 0, dropped = 0, errors = 0;
};

// Sends msgs[0..n) with sendmmsg, adding what went and what was dropped to
// `c`.  A full socket or device queue drops the rest of the batch, as a
// NIC with a full ring does; any other refusal drops the frame at the head.
void send_mmsg_batch(int fd, struct mmsghdr *msgs, const struct iovec *iov, unsigned n, TxCounts &c);

// A hash of the IPv4 addresses, protocol and TCP/UDP ports of a frame (after
// one optional 802.1Q tag); 0 for any other frame.
uint32_t flow_lane_hash(const uint8_t *frame, uint32_t len);

class TxLane {
public:
    ~TxLane();
    TxLane(const TxLane &) = delete;
    TxLane &operator=(const TxLane &) = delete;

    // A lane of `slots` ring slots of `slot_size` bytes that sends on the
    // interface with the given kernel index, at most `batch` frames per call.
    static Result open(const std::string &ifname, int ifindex, TxPrimitive primitive, unsigned slots,
                       unsigned slot_size, unsigned batch, std::unique_ptr<TxLane> &out);

    TxRing &ring() { return ring_; }
    // The SenderThread's entry: sends a batch of the ring; returns the
    // frames it took from the ring (0: nothing ready).
    static unsigned send(void *lane);
    // What the lane sent so far.
    TxCounts counts() const;

private:
    TxLane(unsigned slots, unsigned slot_size);
    Result setup_tx_ring(const std::string &ifname, unsigned slot_size);
    Result setup_io_uring(const std::string &ifname, unsigned batch);
    unsigned send_mmsg(unsigned n, TxCounts &c);
    unsigned send_tx_ring(unsigned n, TxCounts &c);
    unsigned send_io_uring(unsigned n, TxCounts &c);
    void add(const TxCounts &c);

    TxRing ring_;
    TxPrimitive primitive_ = TxPrimitive::sendmmsg;
    int fd_ = -1;
    std::vector<struct iovec> iov_;
    std::vector<struct mmsghdr> msgs_;

    // tx_ring
    uint8_t *map_ = nullptr;
    size_t map_len_ = 0;
    unsigned frame_size_ = 0;
    unsigned frame_count_ = 0;
    unsigned frames_per_block_ = 0;
    unsigned block_size_ = 0;
    unsigned next_frame_ = 0;

    // io_uring
    struct Uring;
    std::unique_ptr<Uring> uring_;

    std::atomic<uint64_t> frames_{0}, bytes_{0}, dropped_{0}, errors_{0};
};

} // namespace vok::live
