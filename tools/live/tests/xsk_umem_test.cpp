// The AF_XDP buffers shared by the ports: a buffer that a packet is built
// around and that is sent from goes back to the pool exactly once, when the
// packet and the send have both let go, in either order.
#include <gtest/gtest.h>

#include <memory>
#include <set>

#include "platform/live/xsk_socket.hpp"
#include "platform/skbuff.h"

namespace vok::live {
namespace {

constexpr uint32_t kFrameSize = 2048;

struct Umem : ::testing::Test {
    std::shared_ptr<XskUmem> u;
    void SetUp() override { ASSERT_TRUE(XskUmem::create(kFrameSize, 4, u)); }
    void TearDown() override { EXPECT_EQ(skb_live_count(), 0u); }

    // A buffer out of the pool with a packet built around it, as receive does.
    sk_buff *packet(uint64_t &addr)
    {
        EXPECT_TRUE(u->take(addr));
        u->hold(addr);
        return skb_build(u->base() + addr, kFrameSize, 258, 60, &XskUmem::release_block, u.get());
    }
    std::set<uint64_t> drain()
    {
        std::set<uint64_t> out;
        for (uint64_t a; u->take(a);)
            EXPECT_TRUE(out.insert(a).second) << "buffer " << a << " is in the pool twice";
        return out;
    }
};

TEST_F(Umem, buffer_returns_once_whether_the_packet_or_the_send_lets_go_first)
{
    for (bool released_first : {true, false}) {
        uint64_t addr;
        sk_buff *skb = packet(addr);
        ASSERT_NE(skb, nullptr);
        EXPECT_EQ(skb_block_owner(skb, &XskUmem::release_block), u.get());
        // The engine holds a guard reference while the driver takes it.
        atomic_inc(&skb->users);
        u->hold(addr + 258); // a transmit descriptor names the frame inside it
        kfree_skb(skb);
        if (released_first) {
            kfree_skb(skb);
            EXPECT_EQ(u->free_count(), 3u) << "still being sent";
            u->drop(addr + 258);
        } else {
            u->drop(addr + 258);
            EXPECT_EQ(u->free_count(), 3u) << "the packet still holds it";
            kfree_skb(skb);
        }
        EXPECT_EQ(drain().size(), 4u);
        for (uint64_t a = 0; a < 4 * kFrameSize; a += kFrameSize)
            u->give(a);
    }
}

TEST_F(Umem, a_buffer_sent_twice_stays_out_until_both_sends_complete)
{
    uint64_t addr;
    sk_buff *skb = packet(addr);
    ASSERT_NE(skb, nullptr);
    u->hold(addr + 258);
    u->hold(addr + 258);
    kfree_skb(skb);
    u->drop(addr + 258);
    EXPECT_EQ(u->free_count(), 3u);
    u->drop(addr + 258);
    EXPECT_EQ(drain(), (std::set<uint64_t>{0, kFrameSize, 2 * kFrameSize, 3 * kFrameSize}));
}

TEST_F(Umem, a_heap_packet_is_not_taken_for_one_of_its_buffers)
{
    const uint8_t frame[60] = {};
    sk_buff *skb = skb_alloc_rx(frame, sizeof frame, 0);
    EXPECT_EQ(skb_block_owner(skb, &XskUmem::release_block), nullptr);
    kfree_skb(skb);
    uint64_t addr;
    sk_buff *own = packet(addr);
    std::shared_ptr<XskUmem> other;
    ASSERT_TRUE(XskUmem::create(kFrameSize, 1, other));
    EXPECT_NE(skb_block_owner(own, &XskUmem::release_block), other.get()) << "another UMEM's";
    kfree_skb(own);
}

} // namespace
} // namespace vok::live
