// The ring between the forwarding thread and a sender thread: what is
// published arrives once, in order, and a full ring refuses.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "platform/live/tx_ring.hpp"

namespace vok::live {
namespace {

uint32_t put(TxRing &ring, uint32_t seq)
{
    uint8_t *slot = ring.reserve();
    if (!slot)
        return 0;
    std::memcpy(slot, &seq, sizeof seq);
    ring.commit(sizeof seq);
    return 1;
}

TEST(TxRing, hands_over_only_what_is_published_and_refuses_when_full)
{
    TxRing ring(4, 64);
    for (uint32_t i = 0; i < 4; ++i)
        ASSERT_EQ(put(ring, i), 1u);
    EXPECT_EQ(ring.reserve(), nullptr);
    EXPECT_EQ(ring.ready(), 0u);
    EXPECT_TRUE(ring.has_unpublished());
    ring.publish();
    ASSERT_EQ(ring.ready(), 4u);
    uint32_t first;
    std::memcpy(&first, ring.slot(0), sizeof first);
    EXPECT_EQ(first, 0u);
    EXPECT_EQ(ring.length(3), sizeof(uint32_t));
    ring.release(2);
    EXPECT_EQ(ring.ready(), 2u);
    ASSERT_EQ(put(ring, 4), 1u); // the freed slots are used again, across the wrap
    ASSERT_EQ(put(ring, 5), 1u);
    EXPECT_EQ(ring.reserve(), nullptr);
    ring.publish();
    uint32_t seq[4];
    for (unsigned i = 0; i < 4; ++i)
        std::memcpy(&seq[i], ring.slot(i), sizeof seq[i]);
    EXPECT_EQ(seq[0], 2u);
    EXPECT_EQ(seq[3], 5u);
}

// A slot may name a frame that stays where it is: the consumer sees those
// bytes, and releasing the slot counts the frame done on the counter it came
// with (one count per frame, whatever the runs), copied frames on none.
TEST(TxRing, a_named_frame_is_sent_from_where_it_lies_and_counted_done_on_release)
{
    TxRing ring(8, 64);
    const uint8_t block_a[2][4] = {{1, 2, 3, 4}, {5, 6, 7, 8}};
    const uint8_t block_b[4] = {9, 9, 9, 9};
    std::atomic<uint32_t> done_a{0}, done_b{0};
    auto name = [&ring](const uint8_t *frame, std::atomic<uint32_t> *done) {
        ASSERT_NE(ring.reserve(), nullptr);
        ring.commit_ref(frame, 4, done);
    };
    name(block_a[0], &done_a);
    ASSERT_EQ(put(ring, 77), 1u);
    name(block_a[1], &done_a);
    name(block_b, &done_b);
    name(block_a[0], &done_a);
    ring.publish();
    ASSERT_EQ(ring.ready(), 5u);
    EXPECT_EQ(ring.slot(0), block_a[0]);
    uint32_t copied;
    std::memcpy(&copied, ring.slot(1), sizeof copied);
    EXPECT_EQ(copied, 77u);
    EXPECT_EQ(ring.slot(3), block_b);
    EXPECT_EQ(ring.length(3), 4u);

    ring.release(3);
    EXPECT_EQ(done_a.load(), 2u);
    EXPECT_EQ(done_b.load(), 0u);
    ring.release(2);
    EXPECT_EQ(done_a.load(), 3u);
    EXPECT_EQ(done_b.load(), 1u);
    // A copied frame in a slot that once named one counts nothing.
    for (uint32_t i = 0; i < 8; ++i)
        ASSERT_EQ(put(ring, i), 1u);
    ring.publish();
    ring.release(8);
    EXPECT_EQ(done_a.load(), 3u);
    EXPECT_EQ(done_b.load(), 1u);
}

struct FakePort {
    TxRing ring{256, 16};
    std::atomic<uint32_t> received{0};
    std::atomic<bool> out_of_order{false};

    static unsigned send(void *p)
    {
        auto *port = static_cast<FakePort *>(p);
        const unsigned n = port->ring.ready();
        for (unsigned i = 0; i < n; ++i) {
            uint32_t seq;
            std::memcpy(&seq, port->ring.slot(i), sizeof seq);
            if (seq != port->received.load())
                port->out_of_order = true;
            port->received++;
        }
        port->ring.release(n);
        return n;
    }
};

TEST(SenderThread, sends_every_published_frame_once_in_order_and_wakes_for_each_batch)
{
    FakePort port;
    SenderThread sender;
    sender.add(&port, &FakePort::send, &port.ring);
    ASSERT_TRUE(sender.start());
    uint32_t queued = 0;
    for (int batch = 0; batch < 2000; ++batch) {
        for (int i = 0; i < 64; ++i, ++queued)
            while (put(port.ring, queued) == 0) {
                port.ring.publish(); // full: let the sender catch up
                sender.wake();
                std::this_thread::yield();
            }
        port.ring.publish();
        sender.wake();
        if (batch % 100 == 0) // now and then the sender falls asleep in between
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Everything arrives without stop() draining it: no wake-up was lost.
    for (int i = 0; i < 2000 && port.received.load() != queued; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(port.received.load(), queued);
    EXPECT_FALSE(port.out_of_order.load());
    sender.stop();
}

} // namespace
} // namespace vok::live
