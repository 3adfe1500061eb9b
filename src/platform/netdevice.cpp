// Network devices of the platform model.
#include "platform/netdevice.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

#include "platform/log.h"
#include "platform/skbuff.h"

namespace {

// Creates and frees network devices and keeps the address of each live one in a set. Plain and
// VLAN devices are both built by netdev_new, and the set is how netdev_create_vlan and
// netdev_destroy recognise a valid pointer before they read through it.
constexpr unsigned int default_mtu = 1500;

int next_ifindex = 1;
std::set<net_device *> devices;

// The transmit entry of a device created without one: it takes the packet
// over by freeing it, as every transmit entry must.
int netdev_xmit_drop(struct sk_buff *skb, struct net_device *)
{
    kfree_skb(skb);
    return NETDEV_TX_OK;
}

// The array reference keeps the size known to sizeof, so a long name is cut to IFNAMSIZ - 1
// characters; null gives an empty name.
void copy_ifname(char (&dst)[IFNAMSIZ], const char *src)
{
    snprintf(dst, sizeof dst, "%s", src ? src : "");
}

net_device *netdev_new(const char *name, const unsigned char *addr, hard_start_xmit_t xmit)
{
    auto *dev = static_cast<net_device *>(calloc(1, sizeof(net_device)));
    if (!dev)
        return nullptr;
    copy_ifname(dev->name, name);
    dev->ifindex = next_ifindex++;
    dev->mtu = default_mtu;
    if (addr)
        memcpy(dev->dev_addr, addr, ETH_ALEN);
    dev->hard_start_xmit = xmit ? xmit : netdev_xmit_drop;
    devices.insert(dev);
    return dev;
}

// priv is released with the device, so it must be null, as calloc leaves it, or a block from the
// malloc family.
void netdev_free(net_device *dev)
{
    free(dev->priv);
    free(dev);
}

} // namespace

extern "C" struct net_device *netdev_create(const char *name, const unsigned char *addr,
                                            hard_start_xmit_t xmit)
{
    return netdev_new(name, addr, xmit);
}

extern "C" struct net_device *netdev_create_vlan(struct net_device *real_dev, uint16_t vlan_id)
{
    if (!real_dev || !devices.count(real_dev))
        return nullptr;
    auto *info = static_cast<struct vlan_dev_info *>(calloc(1, sizeof(struct vlan_dev_info)));
    if (!info)
        return nullptr;
    // Room for the longest device name, a dot, five digits and the null; copy_ifname then cuts the
    // result to IFNAMSIZ. For "eth0" and 5 it is "eth0.5".
    char name[IFNAMSIZ + 8];
    snprintf(name, sizeof name, "%s.%u", real_dev->name, vlan_id);
    net_device *dev = netdev_new(name, real_dev->dev_addr, nullptr);
    if (!dev) {
        free(info);
        return nullptr;
    }
    info->vlan_id = vlan_id;
    info->real_dev = real_dev;
    dev->priv = info;
    dev->priv_flags |= IFF_802_1Q_VLAN;
    // The MTU is copied once; a later change on the real device does not carry over.
    dev->mtu = real_dev->mtu;
    return dev;
}

extern "C" void netdev_destroy(struct net_device *dev)
{
    if (!dev)
        return;
    if (!devices.erase(dev))
        panic("netdev_destroy: %p is not a device", static_cast<void *>(dev));
    netdev_free(dev);
}

extern "C" size_t netdev_live_count(void) { return devices.size(); }

extern "C" void netdev_model_reset(void)
{
    for (net_device *dev : devices)
        netdev_free(dev);
    devices.clear();
    // Numbering starts over, so indexes repeat after a reset.
    next_ifindex = 1;
}
