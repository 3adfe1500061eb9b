// Transmit handed from the forwarding thread to a sender thread.
//
// TxRing: a single-producer single-consumer ring of frame slots.  The
// forwarding thread (the producer) copies a frame into the next free slot
// and publishes its slots once per batch; the sender thread (the consumer)
// sends published slots and gives them back.  A frame that finds the ring
// full is not taken (the caller drops and counts it).  A slot may instead
// name a frame that stays where it is (`commit_ref`): the consumer sends
// it from there and, once it is done with it (`release`), adds one to the
// counter the producer gave with it, so that the frame's owner knows when
// its memory may be reused.
//
// SenderThread: one thread that sends the rings given to it, in batches;
// when they are empty it looks again for a while (200 us while it is busy,
// 20 us under a light load), then sleeps on an eventfd.  The engine never
// runs here: the packet was released when its frame was copied.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace vok::live {

class TxRing {
public:
    TxRing(unsigned slots, unsigned slot_size);

    // Producer side.
    uint8_t *reserve();        // the next free slot, or null when full
    void commit(uint32_t len); // the reserved slot holds len bytes
    // The reserved slot names frame[0..len) instead; `done` is incremented
    // when the consumer releases it.
    void commit_ref(const uint8_t *frame, uint32_t len, std::atomic<uint32_t> *done);
    void publish(); // hands every committed slot over
    bool has_unpublished() const { return tail_ != published_tail_cache_; }
    unsigned unpublished() const { return tail_ - published_tail_cache_; }

    // Consumer side.
    unsigned ready() const;                // published slots not yet sent
    const uint8_t *slot(unsigned i) const; // the i-th ready frame's bytes
    uint32_t length(unsigned i) const;
    // The first n ready slots are free again (and the frames they named
    // are counted done).
    void release(unsigned n);

private:
    unsigned index(uint32_t pos) const { return pos & (slots_ - 1); }

    unsigned slots_;
    unsigned slot_size_;
    std::vector<uint8_t> buf_;
    std::vector<uint32_t> len_;
    std::vector<const uint8_t *> ref_;              // null: the frame is in the slot
    std::vector<std::atomic<uint32_t> *> ref_done_; // counts a named frame's release
    uint32_t tail_ = 0;                             // producer's own position
    uint32_t published_tail_cache_ = 0;
    uint32_t head_cache_ = 0; // producer's view of the consumer
    alignas(64) std::atomic<uint32_t> published_tail_{0};
    alignas(64) std::atomic<uint32_t> head_{0};
};

class SenderThread {
public:
    // Sends a batch of ring slots; returns the slots it took (0: nothing ready).
    using SendRing = unsigned (*)(void *port);

    SenderThread();
    ~SenderThread(); // stops and joins
    SenderThread(const SenderThread &) = delete;
    SenderThread &operator=(const SenderThread &) = delete;

    // Before start only.
    void add(void *port, SendRing send, const TxRing *ring);
    // Starts the thread (none when no port was added); false when it cannot.
    bool start();
    void stop();
    // Called by the producer after a publish: wakes the thread if it sleeps.
    void wake();

private:
    void run();
    bool any_ready() const;
    bool spin_for_work(long nanos) const;

    struct Served {
        void *port;
        SendRing send;
        const TxRing *ring;
    };
    std::vector<Served> served_;
    std::thread thread_;
    int event_fd_ = -1;
    std::atomic<bool> sleeping_{false};
    std::atomic<bool> stop_{false};
};

} // namespace vok::live
