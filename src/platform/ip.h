/*
 * IPv4 header services of the platform model, for senders that build
 * their own IPv4 headers.  Headers are byte arrays at any alignment; every
 * field is written in network byte order.
 */
#ifndef VOK_PLATFORM_IP_H
#define VOK_PLATFORM_IP_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct rtable;
struct sk_buff;

/* Writes the identification (bytes 4-5) of the IPv4 header at iph for a
 * packet sent on rt: each route hands out consecutive values, the next one
 * advanced by 1 + more (the fragments a sender is about to add). */
void __ip_select_ident(unsigned char *iph, struct rtable *rt, int more);

/* Computes the header checksum (bytes 10-11) over the IHL * 4 bytes of the
 * IPv4 header at iph; the field's old content does not matter. */
void ip_send_check(unsigned char *iph);

/* 32-bit one's complement partial sum of the packet's bytes
 * [offset, offset + len) added to csum, as csum_partial gives it (callers
 * fold it).  A range outside the packet's data is a fatal error (panic). */
uint32_t skb_checksum(const struct sk_buff *skb, int offset, int len, uint32_t csum);

#ifdef __cplusplus
}
#endif

#endif
