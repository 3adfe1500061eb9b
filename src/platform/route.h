/*
 * IPv4 output routes of the platform model.
 *
 * A route leads to one destination address (a host route, as the kernel's
 * route cache holds them): it names the output device, which may be an
 * 802.1Q VLAN device, the hardware address of the next hop's neighbour, the
 * source address that packets on the route carry, and the route's
 * hop-limit metric (the TTL of packets sent on it).
 *
 * ip_route_output_key finds the route for a key's destination address and
 * hands it out with one reference taken; every route obtained this way must
 * be given back with ip_rt_put.  The key's other fields do not select a
 * route: in particular the route's source address is its own and may differ
 * from the key's, as when the routing policy picks the source.  The model
 * counts the references held, so that a test can assert that a caller
 * released every route it looked up.
 *
 * A route removed with route_del is no longer found; a holder keeps using
 * it until its last reference is released.  Releasing a route more often
 * than it was looked up is a fatal error (panic).  Lookups never allocate.
 */
#ifndef VOK_PLATFORM_ROUTE_H
#define VOK_PLATFORM_ROUTE_H

#include <errno.h> /* ENETUNREACH, with the target's own value */
#include <stddef.h>
#include <stdint.h>

#include "platform/netdevice.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Output-route lookup key; addresses and ports in network byte order.
 * Fields a caller does not know stay zero. */
struct rt_key {
    uint32_t daddr;
    uint32_t saddr;
    uint8_t tos;
    uint8_t proto;
    uint16_t sport;
    uint16_t dport;
};

struct rtable {
    struct net_device *dev;           /* output device (possibly a VLAN device) */
    unsigned char neigh_ha[ETH_ALEN]; /* next hop's hardware address */
    uint32_t rt_src;                  /* source address, network order */
    uint32_t rt_dst;                  /* destination address, network order */
    unsigned int hoplimit;            /* hop-limit metric: TTL of packets sent */
    uint16_t ip_ident;                /* next IP identification (__ip_select_ident) */
    /* model bookkeeping */
    int refcnt;
    int listed; /* found by lookups */
};

/* Looks up the route to key->daddr.  0 with *rp holding the route and one
 * reference taken; -ENETUNREACH with *rp null when there is none (or a
 * failure was armed with route_fail_nth_lookup). */
int ip_route_output_key(struct rtable **rp, const struct rt_key *key);
/* Gives back one reference; null is ignored. */
void ip_rt_put(struct rtable *rt);

/* The model's route table holds this many routes. */
#define ROUTE_TABLE_SLOTS 16

/* Model set-up.  Adds (or replaces) the route to daddr; null when the
 * model's table of ROUTE_TABLE_SLOTS routes is full. */
struct rtable *route_add(uint32_t daddr, struct net_device *dev, const unsigned char *neigh_ha,
                         uint32_t src, unsigned int hoplimit);
/* Removes the route from the table; it goes when no reference is left. */
void route_del(struct rtable *rt);

/* Model inspection. */
size_t route_refs_held(void);    /* references taken and not yet released */
size_t route_lookup_count(void); /* lookups so far, failed ones included */
/* The key of the latest lookup (zero before the first). */
const struct rt_key *route_last_key(void);
/* The nth next lookup fails; 0 disarms. */
void route_fail_nth_lookup(unsigned n);
/* Forgets every route, reference and armed failure. */
void route_model_reset(void);

#ifdef __cplusplus
}
#endif

#endif
