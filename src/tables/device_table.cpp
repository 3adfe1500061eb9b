// Device table and VLAN map.
#include "tables/device_table.hpp"

#include <cstring>

#include "platform/bh_guard.hpp"
#include "platform/netdevice.h"
#include "platform/osl.h"
#include "platform/section.hpp"
#include "tables/bridge_cache.hpp"
#include "tables/conn_cache.hpp"

namespace vok {

namespace {

// The link (list head or a `next` field) that holds the record of `dev`,
// or null.  The caller holds bottom halves disabled.
inline vok_dev_t **dev_link_find(vok_dev_t **link, const struct net_device *dev)
{
    for (; *link; link = &(*link)->next)
        if ((*link)->dev == dev)
            return link;
    return nullptr;
}

// The record of `dev`, or null.  The caller holds bottom halves disabled.
VOK_FASTPATH inline vok_dev_t *dev_find(vok_dev_t **head, const struct net_device *dev)
{
    vok_dev_t *rec = *head;
    while (rec && rec->dev != dev)
        rec = rec->next;
    return rec;
}

// A free slot has a null vdev (and vid 0): only occupied slots carry a VLAN
// id, so that id 0 never matches a free slot.
VOK_FASTPATH inline vok_vlan_slot_t *vlan_slot_find(vok_dev_t *rec, uint16_t vid)
{
    for (vok_vlan_slot_t &s : rec->vlans)
        if (s.vid == vid && s.vdev)
            return &s;
    return nullptr;
}

vok_vlan_slot_t *vlan_slot_free(vok_dev_t *rec)
{
    for (vok_vlan_slot_t &s : rec->vlans)
        if (!s.vdev)
            return &s;
    return nullptr;
}

VOK_FASTPATH inline bool in_vlan_map(int ifindex, uint16_t vid)
{
    return ifindex >= 0 && ifindex < VOK_VLAN_MAP_DIM && vid < VOK_VLAN_MAP_DIM;
}

// The map element for (device, VLAN id), or null when the pair lies
// outside the map or there is no map.
struct net_device **vlan_map_cell(vok_t *vi, const struct net_device *dev, uint16_t vid)
{
    if (!vi->vlan_map || !in_vlan_map(dev->ifindex, vid))
        return nullptr;
    return &vi->vlan_map[dev->ifindex][vid];
}

void vlan_map_clear_row(vok_t *vi, const struct net_device *dev)
{
    if (!vi->vlan_map || !in_vlan_map(dev->ifindex, 0))
        return;
    for (struct net_device *&cell : vi->vlan_map[dev->ifindex])
        cell = nullptr;
}

void dev_release(vok_dev_t *rec) { osl_mfree(rec->osh, rec, sizeof *rec); }

// Reads one byte of a registered device's record; 0 without a record.
template <class Field> int dev_flag(vok_t *vi, struct net_device *dev, Field field)
{
    if (!vi || !dev || !vi->dev_list)
        return 0;
    BhGuard bh;
    const vok_dev_t *rec = dev_find(vi->dev_list, dev);
    return rec ? rec->*field : 0;
}

} // namespace

vok_dev_t *dev_lkup(vok_t *vi, struct net_device *dev)
{
    if (!vi || !vi->dev_list)
        return nullptr;
    BhGuard bh;
    return dev_find(vi->dev_list, dev);
}

int dev_register(vok_t *vi, struct net_device *dev, uint8_t isbridge)
{
    if (!vi || !dev || !vi->dev_list)
        return ZUTE_ERROR;
    auto *rec = static_cast<vok_dev_t *>(osl_malloc(vi->osh, sizeof(vok_dev_t)));
    if (!rec)
        return ZUTE_ERROR;
    std::memset(rec, 0, sizeof *rec);
    rec->dev = dev;
    rec->isbridge = isbridge;
    rec->owner = vi;
    rec->osh = vi->osh;
    {
        BhGuard bh;
        if (!dev_find(vi->dev_list, dev)) {
            rec->next = *vi->dev_list;
            *vi->dev_list = rec;
            return 0;
        }
    }
    dev_release(rec);
    return ZUTE_ERROR;
}

void dev_unregister(vok_t *vi, struct net_device *dev)
{
    if (!vi || !dev)
        return;
    // Every instance reaches the same caches.
    brc_delete_dev(vi, dev);
    ipc_delete_dev(vi, dev);
    if (!vi->dev_list)
        return;
    vok_dev_t *rec;
    {
        BhGuard bh;
        vok_dev_t **link = dev_link_find(vi->dev_list, dev);
        if (!link)
            return;
        rec = *link;
        *link = rec->next;
        // The map answers lookups without the record: a VLAN device left
        // there would outlive its registration.
        vlan_map_clear_row(vi, dev);
    }
    dev_release(rec);
}

int enable(vok_t *vi, struct net_device *dev, uint8_t flag)
{
    if (!vi || !dev || !vi->dev_list)
        return ZUTE_ERROR;
    BhGuard bh;
    vok_dev_t *rec = dev_find(vi->dev_list, dev);
    if (!rec)
        return ZUTE_ERROR;
    rec->enabled = flag;
    return 0;
}

int isenabled(vok_t *vi, struct net_device *dev) { return dev_flag(vi, dev, &vok_dev_t::enabled); }

int isbridge(vok_t *vi, struct net_device *dev) { return dev_flag(vi, dev, &vok_dev_t::isbridge); }

int dev_vlan_add(vok_t *vi, struct net_device *dev, uint16_t vid, struct net_device *vdev)
{
    if (!vi || !dev || vid > VOK_VLAN_ID_MAX || !vdev || !vi->dev_list)
        return ZUTE_ERROR;
    BhGuard bh;
    vok_dev_t *rec = dev_find(vi->dev_list, dev);
    if (!rec)
        return ZUTE_NOTFOUND;
    // With every slot taken the slots stay as they are; the map below is
    // still set.
    if (vok_vlan_slot_t *s = vlan_slot_free(rec))
        *s = {vid, vdev};
    if (struct net_device **cell = vlan_map_cell(vi, dev, vid))
        *cell = vdev;
    return 0;
}

int dev_vlan_delete(vok_t *vi, struct net_device *dev, uint16_t vid)
{
    if (!vi || !dev || vid > VOK_VLAN_ID_MAX || !vi->dev_list)
        return ZUTE_ERROR;
    BhGuard bh;
    vok_dev_t *rec = dev_find(vi->dev_list, dev);
    if (!rec)
        return ZUTE_NOTFOUND;
    // The map element goes even without a slot: an add that found every
    // slot taken set it all the same.
    if (struct net_device **cell = vlan_map_cell(vi, dev, vid))
        *cell = nullptr;
    vok_vlan_slot_t *s = vlan_slot_find(rec, vid);
    if (!s)
        return ZUTE_NOTFOUND;
    *s = {0, nullptr};
    return 0;
}

VOK_FASTPATH struct net_device *dev_vlan_lkup(vok_t *vi, struct net_device *dev, uint16_t vid)
{
    if (!vi || !dev || !vi->vlan_map || !vi->dev_list)
        return nullptr;
    if (in_vlan_map(dev->ifindex, vid))
        return vi->vlan_map[dev->ifindex][vid];
    BhGuard bh;
    vok_dev_t *rec = dev_find(vi->dev_list, dev);
    if (!rec)
        return nullptr;
    const vok_vlan_slot_t *s = vlan_slot_find(rec, vid);
    return s ? s->vdev : nullptr;
}

void dev_flush(vok_t *vi)
{
    if (!vi || !vi->dev_list)
        return;
    dev_release_all(vi->dev_list);
}

void dev_release_all(vok_dev_t **head)
{
    BhGuard bh;
    while (vok_dev_t *rec = *head) {
        *head = rec->next;
        dev_release(rec);
    }
}

void dev_reown(vok_t *vi, vok_t *from, vok_t *to)
{
    if (!vi || !vi->dev_list)
        return;
    BhGuard bh;
    for (vok_dev_t *rec = *vi->dev_list; rec; rec = rec->next)
        if (rec->owner == from)
            rec->owner = to;
}

} // namespace vok
