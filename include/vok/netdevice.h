/*
 * Network devices of the platform model, with 802.1Q VLAN devices.
 *
 * A device has a transmit entry that is called with (packet, device) and
 * must take over the packet in every case (queue it or free it).  A VLAN
 * device carries, in its private area, its VLAN id, its real device and a
 * statistics block of four counts in this order: rx packets, tx packets,
 * rx bytes, tx bytes.
 */
#ifndef VOK_NETDEVICE_H
#define VOK_NETDEVICE_H

#include "vok/api.h"

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

VOK_API_BEGIN

struct sk_buff;
struct net_device;

/* Transmit entry results. */
#define NETDEV_TX_OK 0
#define NETDEV_TX_BUSY 1

#define IFNAMSIZ 16
#define ETH_ALEN 6

#define IFF_802_1Q_VLAN 0x1u /* priv_flags: this is a VLAN device */

typedef int (*hard_start_xmit_t)(struct sk_buff *skb, struct net_device *dev);

struct vlan_dev_stats {
    uint32_t rx_packets;
    uint32_t tx_packets;
    uint32_t rx_bytes;
    uint32_t tx_bytes;
};

struct vlan_dev_info {
    uint16_t vlan_id;
    struct net_device *real_dev;
    struct vlan_dev_stats stats;
};

struct net_device {
    char name[IFNAMSIZ];
    int ifindex;
    unsigned int mtu;
    unsigned char dev_addr[ETH_ALEN];
    uint32_t priv_flags;
    hard_start_xmit_t hard_start_xmit;
    void *priv;        /* struct vlan_dev_info for a VLAN device */
    void *driver_data; /* free for the driver (and tests) */
};

/* Creates a device with a fresh interface index (1, 2, ...), MTU 1500 and
 * the given transmit entry (may be null: packets are freed). */
struct net_device *netdev_create(const char *name, const unsigned char *addr, hard_start_xmit_t xmit);
/* Creates an 802.1Q VLAN device on top of real_dev: named
 * "<real>.<vlan_id>", with the real device's address and MTU, the flag
 * IFF_802_1Q_VLAN, a null transmit entry, and a vlan_dev_info (statistics
 * zeroed) as priv.  Null when real_dev is not a device. */
struct net_device *netdev_create_vlan(struct net_device *real_dev, uint16_t vlan_id);
/* Frees a device; destroying a pointer that is no device is fatal. */
void netdev_destroy(struct net_device *dev);

static inline __attribute__((always_inline)) int is_vlan_dev(const struct net_device *dev)
{
    return (dev->priv_flags & IFF_802_1Q_VLAN) != 0;
}
/* The accessor carries the name of the record it returns, as the kernel's
 * does; C++ sees a function hiding the record's constructor, which is
 * harmless here (the record is always named as struct vlan_dev_info). */
#if defined(__cplusplus) && defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wshadow"
#endif
static inline __attribute__((always_inline)) struct vlan_dev_info *
vlan_dev_info(const struct net_device *dev)
{
    return (struct vlan_dev_info *)dev->priv;
}
#if defined(__cplusplus) && defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

/* Model: devices not yet destroyed. */
size_t netdev_live_count(void);
/* Model: frees every device (and VLAN private area); the next interface
 * index handed out restarts at 1. */
void netdev_model_reset(void);

VOK_API_END

#ifdef __cplusplus
}
#endif

#endif
