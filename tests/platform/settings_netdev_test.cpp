// The settings store and network devices.
#include <cstring>

#include "fresh_kernel.hpp"
#include "platform/netdevice.h"
#include "platform/settings.h"
#include "platform/skbuff.h"

namespace vok::test {
namespace {

using SettingsTest = FreshKernel;
using NetdevTest = FreshKernel;

// Checks how the settings store turns text into numbers and how network devices are numbered,
// copied and freed. getintvar gives 0 for an absent name as well as for text it refuses, so a
// caller cannot tell these from a real 0. Devices take their index from a counter that a reset
// starts again. A VLAN device is built from a real one and keeps a pointer to it.
TEST_F(SettingsTest, getintvar_takes_only_whole_decimal_numbers)
{
    struct Case {
        const char *value;
        int expected;
    } cases[] = {
        {"1", 1},    {"0", 0},   {"-3", -3},        {"+7", 7},          {"2147483647", 2147483647},
        {"", 0},     {"yes", 0}, {"12abc", 0},      {" 1", 0},          {"1 ", 0},
        {"0x10", 0}, {"-", 0},   {"2147483648", 0}, {"99999999999", 0},
    };
    // The range ends at the largest int: 2147483647 is taken, and one more gives 0 instead of
    // wrapping to a negative number.
    for (const Case &c : cases) {
        settings_set("vok_disable", c.value);
        EXPECT_EQ(getintvar(nullptr, "vok_disable"), c.expected) << '"' << c.value << '"';
    }
    settings_unset("vok_disable");
    EXPECT_EQ(getintvar(nullptr, "vok_disable"), 0) << "absent";
    settings_set("a", "5");
    settings_clear();
    EXPECT_EQ(getintvar(nullptr, "a"), 0);
}

TEST_F(NetdevTest, devices_get_consecutive_indexes_from_one_after_reset)
{
    const unsigned char mac[ETH_ALEN] = {0, 1, 2, 3, 4, 5};
    net_device *a = netdev_create("eth0", mac, nullptr);
    net_device *b = netdev_create("eth1", nullptr, nullptr);
    EXPECT_EQ(a->ifindex, 1);
    EXPECT_EQ(b->ifindex, 2);
    EXPECT_EQ(a->mtu, 1500u);
    EXPECT_STREQ(a->name, "eth0");
    EXPECT_EQ(std::memcmp(a->dev_addr, mac, ETH_ALEN), 0);
    EXPECT_FALSE(is_vlan_dev(a));
    netdev_destroy(a);
    // The second device was not destroyed, so the live count of 0 shows that the reset drops it.
    // Pointers to devices must not be used after this.
    kernel_model_reset();
    EXPECT_EQ(netdev_live_count(), 0u);
    net_device *c = netdev_create("eth2", nullptr, nullptr);
    EXPECT_EQ(c->ifindex, 1);
}

TEST_F(NetdevTest, device_without_transmit_entry_frees_what_it_is_given)
{
    net_device *dev = netdev_create("eth0", nullptr, nullptr);
    ASSERT_NE(dev->hard_start_xmit, nullptr);
    sk_buff *skb = skb_alloc(0, 64);
    // A new buffer has one user, so there are now two. The first transmit drops to 1, and the
    // second drops the last one and frees the buffer.
    atomic_inc(&skb->users); // the sender's own reference
    EXPECT_EQ(dev->hard_start_xmit(skb, dev), NETDEV_TX_OK);
    EXPECT_EQ(atomic_read(&skb->users), 1) << "the device dropped exactly one user";
    EXPECT_EQ(dev->hard_start_xmit(skb, dev), NETDEV_TX_OK);
    EXPECT_EQ(skb_live_count(), 0u);
}

TEST_F(NetdevTest, vlan_device_describes_its_real_device)
{
    const unsigned char mac[ETH_ALEN] = {2, 0, 0, 0, 0, 9};
    net_device *real = netdev_create("eth0", mac, nullptr);
    // Changed before the VLAN device is created, so the 1492 found there must come from the real
    // device and not from the default of 1500.
    real->mtu = 1492;
    net_device *vlan = netdev_create_vlan(real, 7);
    ASSERT_NE(vlan, nullptr);
    EXPECT_TRUE(is_vlan_dev(vlan));
    EXPECT_STREQ(vlan->name, "eth0.7");
    // VLAN devices draw from the same index counter: the real device took 1.
    EXPECT_EQ(vlan->ifindex, 2);
    EXPECT_EQ(vlan->mtu, 1492u);
    EXPECT_EQ(std::memcmp(vlan->dev_addr, mac, ETH_ALEN), 0);
    struct vlan_dev_info *info = vlan_dev_info(vlan);
    EXPECT_EQ(info->vlan_id, 7);
    EXPECT_EQ(info->real_dev, real);
    EXPECT_EQ(info->stats.rx_packets + info->stats.tx_packets + info->stats.rx_bytes +
                  info->stats.tx_bytes,
              0u);
    EXPECT_EQ(netdev_create_vlan(nullptr, 7), nullptr);
    // Goes before the real device, because its real_dev still points there.
    netdev_destroy(vlan);
    netdev_destroy(real);
}

} // namespace
} // namespace vok::test
