// The OS layer: per-handle accounting, the leak report, fatal releases,
// failure injection and packet release.
#include "fresh_kernel.hpp"
#include "platform/osl.h"
#include "platform/skbuff.h"

namespace vok::test {
namespace {

using OslTest = FreshKernel;
using OslDeathTest = FreshKernel;

// Checks the allocation rules of the OS layer. A handle from osl_attach owns the blocks allocated
// on it, and a null handle stands for the kernel's own account. A block must go back on the same
// handle and with the same size, and osl_detach returns the number of blocks still held. Breaking
// these rules ends the process, which the death tests match by message. The packet tests cover
// osl_pktfree, which ends a buffer at once instead of dropping one user.
TEST_F(OslTest, blocks_are_accounted_on_their_own_handle)
{
    osl_t *drv = osl_attach("drv");
    void *a = osl_malloc(drv, 24);
    void *b = osl_malloc(drv, 100);
    void *k = osl_malloc(nullptr, 7);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(osl_blocks(drv), 2u);
    // The sizes asked for are summed: 24 + 100 = 124. The 7 bytes on the null handle are kept
    // apart, but osl_total_blocks counts all three blocks.
    EXPECT_EQ(osl_malloced(drv), 124u);
    EXPECT_EQ(osl_blocks(nullptr), 1u);
    EXPECT_EQ(osl_malloced(nullptr), 7u);
    EXPECT_EQ(osl_total_blocks(), 3u);

    osl_mfree(drv, a, 24);
    osl_mfree(nullptr, k, 7);
    EXPECT_EQ(osl_malloced(drv), 100u);
    EXPECT_EQ(osl_total_blocks(), 1u);
    osl_mfree(drv, b, 100);
    EXPECT_EQ(osl_detach(drv), 0u);
    EXPECT_TRUE(log_lines().empty());
}

TEST_F(OslTest, detach_reports_every_leaked_block)
{
    osl_t *drv = osl_attach("drv");
    osl_malloc(drv, 24);
    osl_malloc(drv, 24);
    void *kept = osl_malloc(nullptr, 5);
    EXPECT_EQ(osl_detach(drv), 2u);
    // One line for each block, even when two leaks have the same size.
    EXPECT_EQ(log_lines(), (std::vector<std::string>{"osl_detach: drv: leaked block of 24 bytes",
                                                     "osl_detach: drv: leaked block of 24 bytes"}));
    EXPECT_EQ(osl_total_blocks(), 1u) << "other handles keep their blocks";
    osl_mfree(nullptr, kept, 5);
}

TEST_F(OslTest, nth_allocation_fails_once_on_any_handle)
{
    osl_t *drv = osl_attach("drv");
    osl_fail_nth_alloc(1);
    EXPECT_EQ(osl_malloc(nullptr, 8), nullptr) << "1 is the very next call";
    // Counting starts again when armed, and calls on both accounts count: a is call 1, b is call
    // 2, c is call 3 and fails, d succeeds.
    osl_fail_nth_alloc(3);
    void *a = osl_malloc(drv, 8);
    void *b = osl_malloc(nullptr, 8);
    void *c = osl_malloc(drv, 8);
    void *d = osl_malloc(drv, 8);
    EXPECT_NE(a, nullptr);
    EXPECT_NE(b, nullptr);
    EXPECT_EQ(c, nullptr);
    EXPECT_NE(d, nullptr);
    // One call before the second arming and four after it make 5; three of them returned a block.
    EXPECT_EQ(osl_alloc_calls(), 5u) << "failed calls count too";
    EXPECT_EQ(osl_total_blocks(), 3u);
    osl_mfree(drv, a, 8);
    osl_mfree(nullptr, b, 8);
    osl_mfree(drv, d, 8);
    osl_detach(drv);
}

TEST_F(OslDeathTest, release_with_another_size_is_fatal)
{
    osl_t *drv = osl_attach("drv");
    void *a = osl_malloc(drv, 24);
    // EXPECT_DEATH runs its statement in a child process, so the fatal release does not end the
    // test itself.
    EXPECT_DEATH(osl_mfree(drv, a, 20), "osl_mfree: drv: block .* of 24 bytes released with size 20");
}

TEST_F(OslDeathTest, release_on_another_handle_is_fatal)
{
    osl_t *drv = osl_attach("drv");
    void *a = osl_malloc(drv, 24);
    EXPECT_DEATH(osl_mfree(nullptr, a, 24), "osl_mfree: kernel: block .* belongs to handle drv");
}

TEST_F(OslDeathTest, release_of_an_unknown_block_is_fatal)
{
    osl_t *drv = osl_attach("drv");
    void *a = osl_malloc(drv, 24);
    osl_mfree(drv, a, 24);
    EXPECT_DEATH(osl_mfree(drv, a, 24), "osl_mfree: drv: .* is not an allocated block");
    int local = 0;
    // An address that never came from osl_malloc gets the same answer as a block already released.
    EXPECT_DEATH(osl_mfree(drv, &local, 4), "is not an allocated block");
}

TEST_F(OslDeathTest, use_of_a_detached_handle_is_fatal)
{
    osl_t *drv = osl_attach("drv");
    osl_detach(drv);
    EXPECT_DEATH(osl_malloc(drv, 4), "osl_malloc: unknown handle");
}

TEST_F(OslTest, pktfree_releases_a_packet_whatever_its_users)
{
    sk_buff *skb = skb_alloc(0, 64);
    // A new buffer has one user, so two more make three. A plain drop of one user would leave it
    // alive.
    atomic_inc(&skb->users);
    atomic_inc(&skb->users);
    EXPECT_EQ(osl_pkt_frmnative(nullptr, skb), skb);
    EXPECT_TRUE(skb_is_native(skb));
    osl_pktfree(nullptr, skb, 1);
    EXPECT_FALSE(skb_is_live(skb));
    EXPECT_EQ(osl_frmnative_count(), 1u);
    EXPECT_EQ(osl_pktfree_count(), 1u);
    EXPECT_EQ(skb_live_count(), 0u);
}

TEST_F(OslDeathTest, second_release_of_a_packet_is_fatal)
{
    sk_buff *skb = skb_alloc(0, 64);
    osl_pktfree(nullptr, skb, 1);
    // Each death check runs in its own child, so both start from a buffer released exactly once.
    EXPECT_DEATH(osl_pktfree(nullptr, skb, 1), "osl_pktfree: buffer .* released already");
    EXPECT_DEATH(kfree_skb(skb), "kfree_skb: buffer .* released already");
}

} // namespace
} // namespace vok::test
