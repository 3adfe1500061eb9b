// Packet buffers: layout, the push/pull/put/trim family against a shadow
// byte vector, users, release and failure injection.
#include <cstdint>
#include <random>
#include <vector>

#include "fresh_kernel.hpp"
#include "platform/skbuff.h"
#include "platform/skbuff_model.hpp"

namespace vok::test {
namespace {

using SkbTest = FreshKernel;
using SkbDeathTest = FreshKernel;

// Copies the len bytes from data into a vector, so that one EXPECT_EQ compares length and contents
// together. Head room and tail room are left out.
std::vector<uint8_t> frame_bytes(const sk_buff *skb)
{
    return std::vector<uint8_t>(skb->data, skb->data + skb->len);
}

TEST_F(SkbTest, receive_buffer_places_frame_two_bytes_past_a_word_boundary)
{
    const uint8_t frame[60] = {1, 2, 3};
    // With no tail room the frame ends exactly at the buffer's end; 1 and 7 make the total length
    // one that is not a multiple of four, which must not disturb the alignment of data.
    for (unsigned tailroom : {0u, 1u, 7u}) {
        sk_buff *skb = skb_alloc_rx(frame, sizeof frame, tailroom);
        ASSERT_NE(skb, nullptr);
        // Two octets past a word boundary plus the 14-octet Ethernet header make 16, so the IPv4
        // header behind it starts on a word boundary.
        EXPECT_EQ(reinterpret_cast<uintptr_t>(skb->data) % 4, 2u);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(skb->data + 14) % 4, 0u) << "IPv4 header aligned";
        EXPECT_EQ(skb_headroom(skb), unsigned{NET_SKB_PAD + NET_IP_ALIGN});
        EXPECT_EQ(skb_tailroom(skb), tailroom);
        EXPECT_EQ(skb->len, sizeof frame);
        EXPECT_EQ(frame_bytes(skb), std::vector<uint8_t>(frame, frame + sizeof frame));
        EXPECT_EQ(atomic_read(&skb->users), 1);
        kfree_skb(skb);
    }
    EXPECT_EQ(skb_live_count(), 0u);
}

TEST_F(SkbTest, exact_headroom_buffer_has_exactly_that_room)
{
    const uint8_t frame[20] = {};
    // Unlike skb_alloc_rx, which adds its own padding, this allocator must give the room asked for
    // and no more. The values 1 and 3 rule out rounding up to a word.
    for (unsigned headroom : {0u, 1u, 3u, 4u}) {
        sk_buff *skb = skb_alloc_rx_headroom(frame, sizeof frame, headroom, 0);
        ASSERT_NE(skb, nullptr);
        EXPECT_EQ(skb_headroom(skb), headroom);
        EXPECT_EQ(skb->end - skb->head, static_cast<long>(headroom + sizeof frame));
        kfree_skb(skb);
    }
}

// Collects the blocks that come back from released buffers. give_back is static so that it can be
// passed as a plain function pointer; the object itself travels as ctx. Counting the entries shows
// both a missing return and a double one.
struct BlockReturns {
    std::vector<unsigned char *> blocks;
    static void give_back(void *ctx, unsigned char *buf)
    {
        static_cast<BlockReturns *>(ctx)->blocks.push_back(buf);
    }
};

TEST_F(SkbTest, built_buffer_wraps_the_drivers_block_and_hands_it_back_on_last_release)
{
    unsigned char block[256] = {};
    block[40] = 0xab;
    BlockReturns returns;
    // Head room 40 and frame length 60 in a block of 256 leave 256 - 40 - 60 = 156 bytes of tail
    // room.
    sk_buff *skb = skb_build(block, sizeof block, 40, 60, &BlockReturns::give_back, &returns);
    ASSERT_NE(skb, nullptr);
    EXPECT_EQ(skb->data, block + 40) << "not copied";
    EXPECT_EQ(skb->data[0], 0xab);
    EXPECT_EQ(skb_headroom(skb), 40u);
    EXPECT_EQ(skb_tailroom(skb), 156u);
    EXPECT_EQ(skb_live_count(), 1u);
    EXPECT_EQ(skb_block_owner(skb, &BlockReturns::give_back), &returns);
    // Pushing the whole head room of 40 moves data back to the first byte of the block, which
    // shows that head is the block itself.
    EXPECT_EQ(skb_push(skb, 40), block);
    // A second user: the first kfree_skb below only takes the count from 2 to 1, and the block
    // must stay with the buffer until the second.
    atomic_inc(&skb->users);
    kfree_skb(skb);
    EXPECT_TRUE(returns.blocks.empty()) << "a user is left";
    kfree_skb(skb);
    EXPECT_EQ(returns.blocks, std::vector<unsigned char *>{block}) << "handed back once, not freed";
    EXPECT_EQ(skb_live_count(), 0u);
    EXPECT_EQ(skb_block_owner(skb, &BlockReturns::give_back), nullptr) << "released";

    sk_buff *other = skb_alloc_rx(block, 10, 0);
    EXPECT_EQ(skb_block_owner(other, &BlockReturns::give_back), nullptr) << "a heap buffer";
    kfree_skb(other);
}

TEST_F(SkbTest, built_buffer_refuses_a_frame_outside_its_block)
{
    unsigned char block[64];
    BlockReturns r;
    // 10 + 55 = 65 is one byte more than the block holds. The next call fails on head room alone,
    // although its frame is empty.
    EXPECT_EQ(skb_build(block, 64, 10, 55, &BlockReturns::give_back, &r), nullptr);
    EXPECT_EQ(skb_build(block, 64, 65, 0, &BlockReturns::give_back, &r), nullptr);
    EXPECT_EQ(skb_build(nullptr, 64, 0, 10, &BlockReturns::give_back, &r), nullptr);
    EXPECT_EQ(skb_build(block, 64, 0, 10, nullptr, &r), nullptr);
    // 10 + 54 = 64 fills the block exactly and is accepted, so the bound is inclusive.
    sk_buff *full = skb_build(block, 64, 10, 54, &BlockReturns::give_back, &r);
    ASSERT_NE(full, nullptr);
    EXPECT_EQ(skb_tailroom(full), 0u);
    kfree_skb(full);
    // One entry, from the accepted buffer: a refused skb_build must not call give_back, as the
    // block still belongs to its caller.
    EXPECT_EQ(r.blocks.size(), 1u);
    EXPECT_EQ(skb_live_count(), 0u);
}

TEST_F(SkbTest, plain_allocation_counts_headroom_within_size_and_refuses_more)
{
    // The size of 100 includes the head room of 16, which leaves 84 bytes to put.
    sk_buff *skb = skb_alloc(16, 100);
    ASSERT_NE(skb, nullptr);
    EXPECT_EQ(skb_headroom(skb), 16u);
    EXPECT_EQ(skb_tailroom(skb), 84u);
    EXPECT_EQ(skb->len, 0u);
    kfree_skb(skb);
    EXPECT_EQ(skb_alloc(101, 100), nullptr);
    EXPECT_EQ(skb_alloc_rx_headroom(nullptr, 4, 0, 0), nullptr);
    EXPECT_EQ(skb_live_count(), 0u);
}

// Random operations within the buffer's bounds, each checked against a
// shadow copy of the frame and the room on both sides.
TEST_F(SkbTest, push_pull_put_trim_follow_a_shadow_frame)
{
    // The fixed seed repeats the same sequence of operations on each run, so a failing step number
    // can be reproduced.
    std::mt19937 rng(20240611);
    std::vector<uint8_t> shadow(40);
    for (auto &b : shadow)
        b = static_cast<uint8_t>(rng());
    const unsigned headroom = 32, tailroom = 32;
    sk_buff *skb = skb_alloc_rx_headroom(shadow.data(), 40, headroom, tailroom);
    ASSERT_NE(skb, nullptr);
    const unsigned total = headroom + 40 + tailroom;

    for (int step = 0; step < 3000; step++) {
        // Lengths run from 0 to 11, so operations of zero length are covered too.
        unsigned n = rng() % 12;
        switch (rng() % 4) {
        case 0:
            // A push beyond the head room ends the process, so it is skipped here. A pull beyond
            // the frame returns null instead, which is why case 1 runs without such a guard.
            if (n <= skb_headroom(skb)) {
                uint8_t *p = skb_push(skb, n);
                ASSERT_EQ(p, skb->data);
                std::vector<uint8_t> front(n);
                for (auto &b : front)
                    b = static_cast<uint8_t>(rng());
                // skb_push only moves data; the new front bytes are written through its result so
                // that buffer and shadow hold the same contents.
                std::copy(front.begin(), front.end(), p);
                shadow.insert(shadow.begin(), front.begin(), front.end());
            }
            break;
        case 1: {
            unsigned char *before = skb->data;
            uint8_t *p = skb_pull(skb, n);
            if (n > shadow.size()) {
                ASSERT_EQ(p, nullptr);
                ASSERT_EQ(skb->data, before) << "refused pull changed the buffer";
            } else {
                ASSERT_EQ(p, before + n);
                shadow.erase(shadow.begin(), shadow.begin() + n);
            }
            break;
        }
        case 2:
            if (n <= skb_tailroom(skb)) {
                uint8_t *p = skb_put(skb, n);
                // skb_put returns the old tail, so the n new bytes end at the new one.
                ASSERT_EQ(p + n, skb->tail);
                for (unsigned i = 0; i < n; i++) {
                    p[i] = static_cast<uint8_t>(rng());
                    shadow.push_back(p[i]);
                }
            }
            break;
        default: {
            // Lengths reach three past the current frame, where skb_trim must change nothing. The
            // + 4 also keeps the divisor above zero when the frame is empty.
            unsigned len = rng() % (shadow.size() + 4);
            skb_trim(skb, len);
            if (len < shadow.size())
                shadow.resize(len);
            break;
        }
        }
        ASSERT_EQ(skb->len, shadow.size()) << "step " << step;
        ASSERT_EQ(skb->tail, skb->data + skb->len);
        // No operation may gain or lose room: what a pull takes from the frame becomes head room,
        // and what a trim cuts becomes tail room. The sum stays 32 + 40 + 32 = 104.
        ASSERT_EQ(skb_headroom(skb) + skb->len + skb_tailroom(skb), total);
        ASSERT_EQ(frame_bytes(skb), shadow) << "step " << step;
    }
    kfree_skb(skb);
}

TEST_F(SkbTest, buffer_is_released_when_its_last_user_lets_go)
{
    const uint8_t frame[14] = {};
    sk_buff *skb = skb_alloc_rx(frame, sizeof frame, 0);
    atomic_inc(&skb->users);
    kfree_skb(skb);
    EXPECT_TRUE(skb_is_live(skb));
    EXPECT_EQ(atomic_read(&skb->users), 1);
    kfree_skb(skb);
    EXPECT_FALSE(skb_is_live(skb));
    EXPECT_EQ(skb_live_count(), 0u);
    kfree_skb(nullptr);
}

TEST_F(SkbTest, nth_allocation_fails_once_across_all_allocators)
{
    const uint8_t frame[14] = {};
    // The count runs over the three allocators together: a and b are the first two, c is the third
    // and fails, and d succeeds because the failure is used up.
    skb_fail_nth_alloc(3);
    sk_buff *a = skb_alloc(0, 10);
    sk_buff *b = skb_alloc_rx(frame, sizeof frame, 0);
    sk_buff *c = skb_alloc_rx_headroom(frame, sizeof frame, 2, 0);
    sk_buff *d = skb_alloc(0, 10);
    EXPECT_NE(a, nullptr);
    EXPECT_NE(b, nullptr);
    EXPECT_EQ(c, nullptr);
    EXPECT_NE(d, nullptr);
    EXPECT_EQ(skb_live_count(), 3u);
    kfree_skb(a);
    kfree_skb(b);
    kfree_skb(d);
}

TEST_F(SkbTest, model_reset_frees_every_live_buffer)
{
    // The results are dropped on purpose: the reset has to find the buffers through the model's
    // own bookkeeping.
    skb_alloc(0, 10);
    skb_alloc(0, 10);
    EXPECT_EQ(skb_live_count(), 2u);
    kernel_model_reset();
    EXPECT_EQ(skb_live_count(), 0u);
}

// A driver on real interfaces reuses records and blocks: buffers made from
// them look exactly like fresh ones, and a second release is still caught.
struct Recycling {
    // Tied to scope, so that recycling is switched off again even when a failed ASSERT leaves the
    // test early.
    Recycling() { model::set_recycling(true); }
    ~Recycling() { model::set_recycling(false); }
};

TEST_F(SkbTest, recycled_buffers_look_fresh_and_keep_their_bounds)
{
    Recycling on;
    std::vector<uint8_t> frame(1500, 0xc3);
    // More rounds than the quarantine holds, so that records come back too.
    for (unsigned round = 0; round < 10000; ++round) {
        // Long and short frames alternate, so a short one can land in a block that held a long
        // one. Its tail room then lies where 0xc3 was, and the check of tail[0] would show an old
        // byte.
        const unsigned len = round % 2 ? 60 : 1500, tailroom = round % 3;
        sk_buff *skb = skb_alloc_rx(frame.data(), len, tailroom);
        ASSERT_NE(skb, nullptr);
        ASSERT_EQ(skb->end - skb->head, NET_SKB_PAD + NET_IP_ALIGN + len + tailroom);
        ASSERT_EQ(skb->head[0], 0x5a) << "head room holds the pattern, not an old frame";
        // Without tail room, tail equals end and there is no byte to read.
        if (tailroom) {
            ASSERT_EQ(skb->tail[0], 0x5a) << round;
        }
        ASSERT_EQ(skb->data[len - 1], 0xc3);
        ASSERT_EQ(skb->freed_by_osl, 0);
        skb->data[0] = 0x11; // what the next user of the block must not see in its room
        // The push stays within the NET_SKB_PAD + NET_IP_ALIGN bytes of head room and leaves a
        // mark there as well.
        skb_push(skb, NET_SKB_PAD)[0] = 0x22;
        kfree_skb(skb);
    }
    sk_buff *big = skb_alloc(0, 9000); // longer than a kept block
    ASSERT_NE(big, nullptr);
    EXPECT_EQ(skb_tailroom(big), 9000u);
    kfree_skb(big);
    EXPECT_EQ(skb_live_count(), 0u);
}

TEST_F(SkbDeathTest, releasing_a_recycled_buffer_twice_is_fatal)
{
    Recycling on;
    // Thousands of buffers pass through first, so that the double release is tried once records
    // are being reused and not just on fresh ones.
    for (int i = 0; i < 5000; ++i)
        kfree_skb(skb_alloc(0, 8));
    sk_buff *skb = skb_alloc(0, 8);
    kfree_skb(skb);
    EXPECT_DEATH(kfree_skb(skb), "kfree_skb: buffer .* released already");
}

TEST_F(SkbDeathTest, push_without_head_room_is_fatal)
{
    const uint8_t frame[14] = {};
    sk_buff *skb = skb_alloc_rx_headroom(frame, sizeof frame, 3, 0);
    // EXPECT_DEATH runs the statement in a child process. The buffer in this process is unchanged
    // and still has to be freed below.
    EXPECT_DEATH(skb_push(skb, 4), "skb_push: 4 bytes asked, 3 bytes of head room");
    kfree_skb(skb);
}

TEST_F(SkbDeathTest, put_without_tail_room_is_fatal)
{
    sk_buff *skb = skb_alloc(0, 8);
    EXPECT_DEATH(skb_put(skb, 9), "skb_put: 9 bytes asked, 8 bytes of tail room");
    kfree_skb(skb);
}

TEST_F(SkbDeathTest, releasing_a_released_buffer_is_fatal)
{
    sk_buff *skb = skb_alloc(0, 8);
    kfree_skb(skb);
    // Same message as with recycling on; the pattern's .* stands for the part that differs from
    // run to run.
    EXPECT_DEATH(kfree_skb(skb), "kfree_skb: buffer .* released already");
}

} // namespace
} // namespace vok::test
