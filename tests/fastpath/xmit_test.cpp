// The transmit sequence: what the driver sees, and who frees the packet in
// every way a driver can treat it, including a completion that comes in
// while the sequence is still running.
#include "fastpath/xmit.hpp"
#include "forward_fixture.hpp"

namespace vok::test {
namespace {

class Xmit : public ForwardTest {
protected:
    struct sk_buff *packet() { return rx_buffer(build_frame(EtherSpec{}, Ipv4Spec{})); }
};

TEST_F(Xmit, driver_sees_priority_device_mac_header_and_an_extra_reference)
{
    wan_drv.mode = DriverMode::keep_it;
    struct sk_buff *skb = packet();
    EXPECT_EQ(vok_dev_xmit(client, skb, wan, 6), 0);
    ASSERT_EQ(wan_drv.priorities.size(), 1u);
    EXPECT_EQ(wan_drv.priorities[0], 6u);
    EXPECT_EQ(wan_drv.seen_dev, wan);
    EXPECT_EQ(wan_drv.seen_mac_header, wan_drv.seen_data);
    EXPECT_EQ(wan_drv.seen_users, 2);
}

TEST_F(Xmit, packet_is_freed_once_by_whoever_holds_the_last_reference)
{
    struct {
        DriverMode mode;
        size_t os_layer_frees; // through osl_pkt_frmnative and osl_pktfree
        int users_left;        // of a packet the driver still holds
        uint32_t drops;
    } cases[] = {
        {DriverMode::free_it, 1, 0, 0},
        {DriverMode::keep_it, 0, 1, 0},
        {DriverMode::busy, 1, 0, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(static_cast<int>(c.mode));
        wan_drv.mode = c.mode;
        const size_t frees = osl_pktfree_count();
        const size_t natives = osl_frmnative_count();
        const uint32_t drops = vok_dev_xmit_drops();
        const size_t live = skb_live_count();
        struct sk_buff *skb = packet();
        EXPECT_EQ(vok_dev_xmit(client, skb, wan, 0), 0);
        EXPECT_EQ(osl_pktfree_count() - frees, c.os_layer_frees);
        EXPECT_EQ(osl_frmnative_count() - natives, c.os_layer_frees);
        EXPECT_EQ(vok_dev_xmit_drops() - drops, c.drops);
        EXPECT_EQ(skb_live_count() - live, c.users_left ? 1u : 0u);
        if (c.users_left) {
            EXPECT_EQ(skb->users.counter, c.users_left);
        }
    }
}

TEST_F(Xmit, packet_without_a_device_to_take_it_is_freed)
{
    const size_t frees = osl_pktfree_count();
    const uint32_t drops = vok_dev_xmit_drops();
    EXPECT_EQ(vok_dev_xmit(client, packet(), nullptr, 0), 0);
    EXPECT_EQ(osl_pktfree_count() - frees, 1u);
    EXPECT_EQ(vok_dev_xmit_drops() - drops, 1u);
}

// The driver queues the packet and its completion (which drops the
// driver's reference) is delivered as an interrupt at the n-th atomic
// access after the transmit entry returns.
struct Completion {
    struct sk_buff *skb = nullptr;
    int accesses_left = 0;
    bool done = false;
};

void completion_interrupt(void *arg)
{
    auto *c = static_cast<Completion *>(arg);
    if (--c->accesses_left > 0) {
        atomic_arm_interrupt(completion_interrupt, c);
        return;
    }
    c->done = true;
    kfree_skb(c->skb);
}

TEST_F(Xmit, completion_during_the_release_leaves_no_packet_without_owner)
{
    for (int at_access : {1, 2}) {
        SCOPED_TRACE(at_access);
        Completion completion;
        completion.accesses_left = at_access;
        wan_drv.mode = DriverMode::keep_it;
        wan_drv.after_xmit = [](struct sk_buff *skb, void *arg) {
            auto *c = static_cast<Completion *>(arg);
            c->skb = skb;
            atomic_arm_interrupt(completion_interrupt, c);
        };
        wan_drv.after_xmit_arg = &completion;

        const size_t live = skb_live_count();
        EXPECT_EQ(vok_dev_xmit(client, packet(), wan, 0), 0);
        if (!completion.done) {
            atomic_t elsewhere{};
            atomic_inc(&elsewhere); // the next atomic access delivers it
        }
        EXPECT_TRUE(completion.done);
        EXPECT_EQ(skb_live_count(), live) << "the packet has no owner left to free it";
        wan_drv.kept.clear(); // the completion freed it
        atomic_arm_interrupt(nullptr, nullptr);
    }
}

} // namespace
} // namespace vok::test
