/*
 * Builds the ground on which single frames are sent through the client's forward function. Two
 * devices hand what they transmit to a recording function, reached through the driver_data pointer
 * each device carries. A test fills the connection or bridge cache, makes a receive buffer, and
 * passes it to a runner that compares counters, buffer and recorded frames before and after. Who
 * frees the buffer follows the return code: nonzero leaves it with the caller, zero means it was
 * consumed.
 */
#include "forward_fixture.hpp"

#include <algorithm>
#include <cstring>

#include "platform/byteorder.hpp"

namespace vok::test {

namespace {

// Everything is recorded before the mode is acted on, because free_it gives up the packet. In busy
// mode the packet is neither freed nor kept, so it stays with the caller.
int capture_xmit(struct sk_buff *skb, struct net_device *dev)
{
    CaptureDriver &drv = driver_of(dev);
    drv.frames.push_back(skb_bytes(skb));
    drv.priorities.push_back(skb->priority);
    drv.seen_dev = skb->dev;
    drv.seen_mac_header = skb->mac_header;
    drv.seen_data = skb->data;
    drv.seen_users = skb->users.counter;
    int rc = NETDEV_TX_OK;
    switch (drv.mode) {
    case DriverMode::free_it:
        kfree_skb(skb);
        break;
    case DriverMode::keep_it:
        drv.kept.push_back(skb);
        break;
    case DriverMode::busy:
        rc = NETDEV_TX_BUSY;
        break;
    }
    // The hook runs after the switch, so in free_it mode the reference taken over here has already
    // been dropped.
    if (drv.after_xmit)
        drv.after_xmit(skb, drv.after_xmit_arg);
    return rc;
}

} // namespace

CaptureDriver &driver_of(struct net_device *dev)
{
    return *static_cast<CaptureDriver *>(dev->driver_data);
}

struct net_device *make_capture_device(const char *name, CaptureDriver *drv)
{
    struct net_device *dev = netdev_create(name, mac_router.data(), capture_xmit);
    // Only the pointer is stored, so the CaptureDriver must outlive the device.
    dev->driver_data = drv;
    return dev;
}

void ForwardTest::SetUp()
{
    AttachedClient::SetUp();
    lan = make_capture_device("lan0", &lan_drv);
    wan = make_capture_device("wan0", &wan_drv);
    devices_ = {lan, wan};
}

void ForwardTest::TearDown()
{
    // Kept packets go first, since they would otherwise count as live in the check below.
    for (CaptureDriver *drv : {&lan_drv, &wan_drv}) {
        for (struct sk_buff *skb : drv->kept)
            kfree_skb(skb);
        drv->kept.clear();
    }
    EXPECT_EQ(skb_live_count(), 0u) << "a packet was left without owner";
    // The client goes before the devices, because its cache entries and registrations refer to
    // them.
    AttachedClient::TearDown();
    for (struct net_device *dev : devices_)
        netdev_destroy(dev);
    // Released buffer records stay in the model's quarantine until a reset;
    // leave none behind for the leak check at exit.
    kernel_model_reset();
}

vok_ipc_t ForwardTest::conn_for(const Ipv4Spec &ip, uint32_t action) const
{
    // Zeroing leaves pppox_valid and pppox_info unset, so the entry is not tunnel bound unless the
    // test changes it.
    vok_ipc_t rec{};
    rec.sip = wire32(ip.saddr);
    rec.dip = wire32(ip.daddr);
    rec.sp = wire16(ip.sport);
    rec.dp = wire16(ip.dport);
    rec.proto = ip.proto;
    std::copy(mac_next_hop.begin(), mac_next_hop.end(), rec.dhost);
    std::copy(mac_router.begin(), mac_router.end(), rec.shost);
    rec.txif = wan;
    rec.action = action;
    rec.nat_ip = wire32(ip4(198, 18, 200, 1));
    rec.nat_port = wire16(61000);
    return rec;
}

// A failed ASSERT here leaves only this helper; the calling code runs on.
void ForwardTest::add_conn(const vok_ipc_t &rec) { ASSERT_EQ(client->fn.ipc_add(client, &rec), 0); }

void ForwardTest::add_bridge(const Mac &ea, struct net_device *dev, uint16_t vid, uint32_t action)
{
    vok_brc_t rec{};
    std::copy(ea.begin(), ea.end(), rec.ea);
    rec.txifp = dev;
    rec.vid = vid;
    rec.action = action;
    ASSERT_EQ(client->fn.brc_add(client, &rec), 0);
}

struct net_device *ForwardTest::add_vlan_dev(struct net_device *real, uint16_t vid)
{
    if (std::find(registered_.begin(), registered_.end(), real) == registered_.end()) {
        EXPECT_EQ(client->fn.dev_register(client, real, 0), 0);
        registered_.push_back(real);
    }
    struct net_device *vdev = netdev_create_vlan(real, vid);
    // ASSERT macros need a void function, hence EXPECT in the helpers that return a value.
    EXPECT_NE(vdev, nullptr);
    devices_.push_back(vdev);
    EXPECT_EQ(client->fn.dev_vlan_add(client, real, vid, vdev), 0);
    return vdev;
}

struct sk_buff *ForwardTest::rx_buffer(const Bytes &frame, unsigned headroom)
{
    struct sk_buff *skb = skb_alloc_rx_headroom(frame.data(), static_cast<unsigned>(frame.size()),
                                                headroom, 0);
    EXPECT_NE(skb, nullptr);
    return skb;
}

ForwardRun ForwardTest::run(struct sk_buff *skb, struct net_device *rxdev)
{
    // Must be taken before forward is called, since moved() reports the change since this point.
    CounterSnapshot counters;
    ForwardRun r;
    r.skb = skb;
    r.rc = client->fn.forward(client, skb, rxdev ? rxdev : lan);
    r.moved = counters.moved();
    return r;
}

void ForwardTest::expect_refused(const Bytes &frame, const char *reason, unsigned headroom,
                                 struct net_device *rxdev)
{
    struct sk_buff *skb = rx_buffer(frame, headroom);
    ASSERT_NE(skb, nullptr);
    const FrameSnapshot before(skb);
    // Both devices are summed, so a frame leaving by either one is noticed.
    const size_t sent_before = wan_drv.frames.size() + lan_drv.frames.size();
    ForwardRun r = run(skb, rxdev);
    EXPECT_EQ(r.rc, ZUTE_ERROR);
    EXPECT_EQ(before.differences(skb), "");
    // The whole string is compared, for example "enter+1 ip_frag+1", so a second reason counted
    // for the same frame fails too.
    EXPECT_EQ(r.moved, std::string("enter+1 ") + reason + "+1");
    EXPECT_EQ(wan_drv.frames.size() + lan_drv.frames.size(), sent_before) << "refused yet sent";
    kfree_skb(skb);
}

Bytes ForwardTest::expect_sent(const Bytes &frame, CaptureDriver &egress, struct net_device *rxdev,
                               unsigned headroom)
{
    struct sk_buff *skb = rx_buffer(frame, headroom);
    const size_t sent_before = egress.frames.size();
    ForwardRun r = run(skb, rxdev);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.moved, "enter+1 start_xmit+1");
    if (egress.frames.size() != sent_before + 1) {
        ADD_FAILURE() << "the egress device did not transmit the frame";
        // With rc 0 the buffer was consumed and must not be freed again.
        if (r.rc != 0)
            kfree_skb(skb);
        return {};
    }
    return egress.frames.back();
}

} // namespace vok::test
