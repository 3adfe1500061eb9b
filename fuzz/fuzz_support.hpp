// What the L2TP fuzz targets share: one input's world (a fresh kernel
// model, the module loaded, a client attached, a capturing device with a
// VLAN device on it), the checks every run ends with, and the small
// readers the targets build their own plain reading of a frame from.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine/module.h"
#include "platform/hooks.h"
#include "platform/model.h"
#include "platform/netdevice.h"
#include "platform/osl.h"
#include "platform/route.h"
#include "platform/skbuff.h"
#include "support/frame_builder.hpp"

namespace vok::fuzz {

using vok::test::Bytes;

// Aborts the run with a message naming the target (its program name), so
// that libFuzzer keeps the input as a reproducer.
[[noreturn]] inline void fail(const char *what)
{
    fprintf(stderr, "%s: %s\n", program_invocation_short_name, what);
    abort();
}

inline uint16_t be16(const uint8_t *p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

// Every frame the capturing device was given, in order; each is freed as
// a driver would once it is copied.
inline std::vector<Bytes> sent;

inline int capture_xmit(struct sk_buff *skb, struct net_device *)
{
    sent.emplace_back(skb->data, skb->data + skb->len);
    kfree_skb(skb);
    return NETDEV_TX_OK;
}

// True while the buffer still holds exactly `before` at the data pointer
// it had.
inline bool is_unchanged(const struct sk_buff *skb, const unsigned char *data_before,
                         const Bytes &before)
{
    return skb->data == data_before && skb->len == before.size() &&
           (before.empty() || memcmp(skb->data, before.data(), before.size()) == 0);
}

// For a frame a path refused: it must come back as it went in and must not
// also have been sent.  The buffer is the caller's again, so it is freed.
inline void check_refused(struct sk_buff *skb, const unsigned char *data_before,
                          const Bytes &before)
{
    if (!is_unchanged(skb, data_before, before))
        fail("a refused frame was changed");
    if (!sent.empty())
        fail("a refused frame was also sent");
    kfree_skb(skb);
}

// One input's world.  The constructor starts from a fresh kernel model and
// route table; the destructor fails the run when a packet was left without
// an owner, a route reference is held or the client handle leaks, and
// leaves nothing of the run allocated.
class World {
public:
    World(const char *dev_name, uint16_t vlan_id)
    {
        kernel_model_reset();
        route_model_reset();
        if (kmod_load(&vok_module) != 0)
            fail("module load failed");
        osh_ = osl_attach("fuzz");
        vi = vok_attach_fn(osh_, "eth0", nullptr, nullptr, nullptr);
        if (!vi)
            fail("attach failed");
        dev = netdev_create(dev_name, nullptr, capture_xmit);
        vlan = netdev_create_vlan(dev, vlan_id);
        sent.clear();
    }

    ~World()
    {
        if (skb_live_count() != 0)
            fail("a packet was left without owner");
        if (route_refs_held() != 0)
            fail("a route reference is held");
        kmod_unload(&vok_module);
        if (osl_detach(osh_) != 0)
            fail("the client handle leaks");
        netdev_destroy(vlan);
        netdev_destroy(dev);
        kernel_model_reset();
    }

    World(const World &) = delete;
    World &operator=(const World &) = delete;

    vok_t *vi = nullptr;
    struct net_device *dev = nullptr;   // transmits into `sent`
    struct net_device *vlan = nullptr;  // VLAN device on `dev`

private:
    osl_t *osh_ = nullptr;
};

} // namespace vok::fuzz
