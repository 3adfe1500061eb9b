// Device table: the registered devices with their VLAN slots, and the 8x8
// VLAN map that answers lookups for interface indexes and VLAN ids below 8.
#pragma once

#include "vok/vok.h"

namespace vok {

int dev_register(vok_t *vi, struct net_device *dev, uint8_t isbridge);
void dev_unregister(vok_t *vi, struct net_device *dev);
int enable(vok_t *vi, struct net_device *dev, uint8_t flag);
int isenabled(vok_t *vi, struct net_device *dev);
int isbridge(vok_t *vi, struct net_device *dev);
int dev_vlan_add(vok_t *vi, struct net_device *dev, uint16_t vid, struct net_device *vdev);
int dev_vlan_delete(vok_t *vi, struct net_device *dev, uint16_t vid);
vok_dev_t *dev_lkup(vok_t *vi, struct net_device *dev);
// The VLAN device registered for (real device, VLAN id), or null.  Called by
// the fast path; the map read takes no lock.
struct net_device *dev_vlan_lkup(vok_t *vi, struct net_device *dev, uint16_t vid);
// Releases every record, each with the handle it was obtained with.
void dev_flush(vok_t *vi);
// The same for the list behind a head cell that is no longer published
// (the teardown's last step); the head is empty afterwards.
void dev_release_all(vok_dev_t **head);
// Hands every record owned by `from` to `to` (a client that detaches
// leaves its records to the kernel instance).
void dev_reown(vok_t *vi, vok_t *from, vok_t *to);

} // namespace vok
