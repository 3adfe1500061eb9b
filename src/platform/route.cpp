// The output-route table of the platform model: a fixed pool of host
// routes, so that a lookup on the per-frame path never allocates.
#include "platform/route.h"

#include <cstring>

#include "platform/log.h"
#include "platform/nth_failure.hpp"

namespace {

struct RouteModel {
    rtable routes[ROUTE_TABLE_SLOTS];
    size_t refs_held;
    size_t lookups;
    vok::NthFailure lookup_failure;
    rt_key last_key;
};

RouteModel model;

// A slot can be reused only when it is both unlisted and unreferenced, so a removed route that
// someone still holds keeps its slot and contents.
bool route_is_free(const rtable &rt) { return !rt.listed && rt.refcnt == 0; }

rtable *route_find(uint32_t daddr)
{
    for (rtable &rt : model.routes)
        if (rt.listed && rt.rt_dst == daddr)
            return &rt;
    return nullptr;
}

rtable *route_free_slot()
{
    for (rtable &rt : model.routes)
        if (route_is_free(rt))
            return &rt;
    return nullptr;
}

} // namespace

extern "C" int ip_route_output_key(struct rtable **rp, const struct rt_key *key)
{
    // Counting and key recording come before the failure check, so failed lookups show up in both.
    model.lookups++;
    model.last_key = *key;
    *rp = nullptr;
    if (model.lookup_failure.strikes())
        return -ENETUNREACH;
    rtable *rt = route_find(key->daddr);
    if (!rt)
        return -ENETUNREACH;
    rt->refcnt++;
    // This total moves in step with the per-route refcnt here and in ip_rt_put.
    model.refs_held++;
    *rp = rt;
    return 0;
}

extern "C" void ip_rt_put(struct rtable *rt)
{
    if (!rt)
        return;
    // Checked before the decrement, since refs_held is unsigned and would wrap below zero.
    if (rt->refcnt <= 0)
        panic("ip_rt_put: route released more often than it was looked up");
    rt->refcnt--;
    model.refs_held--;
}

extern "C" struct rtable *route_add(uint32_t daddr, struct net_device *dev,
                                    const unsigned char *neigh_ha, uint32_t src,
                                    unsigned int hoplimit)
{
    // Unlisting comes before the slot search: with all 16 slots listed, replacing an unheld route
    // still succeeds because its own slot has just become free.
    if (rtable *old = route_find(daddr))
        old->listed = 0;
    rtable *rt = route_free_slot();
    if (!rt)
        return nullptr;
    // Also leaves neigh_ha all zero when the caller passes none.
    std::memset(rt, 0, sizeof *rt);
    rt->dev = dev;
    if (neigh_ha)
        std::memcpy(rt->neigh_ha, neigh_ha, ETH_ALEN);
    rt->rt_src = src;
    rt->rt_dst = daddr;
    rt->hoplimit = hoplimit;
    rt->ip_ident = 1;
    rt->listed = 1;
    return rt;
}

extern "C" void route_del(struct rtable *rt)
{
    // Nothing is freed here; the slot becomes reusable once refcnt is 0.
    if (rt)
        rt->listed = 0;
}

extern "C" size_t route_refs_held(void) { return model.refs_held; }
extern "C" size_t route_lookup_count(void) { return model.lookups; }
// Points into the model, so the next lookup changes what the caller sees.
extern "C" const struct rt_key *route_last_key(void) { return &model.last_key; }
extern "C" void route_fail_nth_lookup(unsigned n) { model.lookup_failure.arm(n); }

extern "C" void route_model_reset(void) { model = RouteModel{}; }
