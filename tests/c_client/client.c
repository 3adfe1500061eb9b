/* A driver written in C against the public SDK only (vok/vok.h and the
 * platform model of vok/platform.h): loads the module, attaches, registers
 * two ports and a VLAN device, bridges one frame between them, adds and
 * finds a connection, reads the log, and gives everything back.  Built
 * against the build tree's shared library by the tests, and against an
 * installed prefix (pkg-config, CMake) by the install check. */
#include <stdio.h>
#include <string.h>

#include <vok/platform.h>
#include <vok/vok.h>

static int failures;

#define CHECK(cond)                                                                  \
    do {                                                                             \
        if (!(cond)) {                                                               \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            failures++;                                                              \
        }                                                                            \
    } while (0)

static int detached;
static struct sk_buff *sent;
static unsigned char sent_bytes[64];
static unsigned int sent_len;

static void on_detach(vok_t *vi, void *arg)
{
    (void)vi;
    detached = *(int *)arg;
}

/* A driver's transmit entry: takes the packet in every case. */
static int port_xmit(struct sk_buff *skb, struct net_device *dev)
{
    (void)dev;
    sent = skb;
    sent_len = skb->len < sizeof sent_bytes ? skb->len : sizeof sent_bytes;
    memcpy(sent_bytes, skb->data, sent_len);
    kfree_skb(skb);
    return NETDEV_TX_OK;
}

static const unsigned char mac_lan[6] = {0x02, 0, 0, 0, 0, 0x01};
static const unsigned char mac_wan[6] = {0x02, 0, 0, 0, 0, 0x02};
static const unsigned char host_a[6] = {0x02, 0, 0, 0, 0x01, 0x0a};
static const unsigned char host_b[6] = {0x02, 0, 0, 0, 0x02, 0x0b};

/* Ethernet, IPv4 (20 bytes, checksum left 0: bridged frames are not
 * checked) and UDP with 4 bytes of payload, from host_a to host_b. */
static unsigned int build_frame(unsigned char *f)
{
    static const unsigned char ip_udp[] = {
        0x45, 0x00, 0x00, 0x20, 0x00, 0x01, 0x00, 0x00, 0x40, 0x11, 0x00, 0x00, 192, 168, 1,   10,
        192,  168,  1,    11,   0x9c, 0x41, 0x00, 0x35, 0x00, 0x0c, 0x00, 0x00, 'p', 'i', 'n', 'g'};
    memcpy(f, host_b, 6);
    memcpy(f + 6, host_a, 6);
    f[12] = 0x08;
    f[13] = 0x00;
    memcpy(f + 14, ip_udp, sizeof ip_udp);
    return 14 + (unsigned int)sizeof ip_udp;
}

static void bridge_one_frame(vok_t *vi, struct net_device *lan, struct net_device *wan)
{
    vok_brc_t br;
    memset(&br, 0, sizeof br);
    memcpy(br.ea, host_a, 6);
    br.txifp = lan;
    CHECK(vi->fn.brc_add(vi, &br) == ZUTE_OK);
    memcpy(br.ea, host_b, 6);
    br.txifp = wan;
    CHECK(vi->fn.brc_add(vi, &br) == ZUTE_OK);

    unsigned char frame[64];
    const unsigned int len = build_frame(frame);
    struct sk_buff *skb = skb_alloc_rx(frame, len, 0);
    CHECK(skb != NULL);
    if (!skb)
        return;
    jiffies = 1234;
    CHECK(vi->fn.forward(vi, skb, lan) == 0);
    CHECK(sent == skb);
    CHECK(sent_len == len && memcmp(sent_bytes, frame, len) == 0);
    CHECK(vok_hit_cnt[VOK_HIT_start_xmit] == 1);
    CHECK(skb_live_count() == 0); /* the driver let go; the engine released it */
    const vok_brc_t *a = vi->fn.brc_lkup(vi, host_a);
    CHECK(a != NULL && a->live == 1234);

    /* A frame back to where it came from is refused, unchanged. */
    memcpy(frame, host_a, 6);
    memcpy(frame + 6, host_b, 6);
    skb = skb_alloc_rx(frame, len, 0);
    CHECK(skb != NULL);
    if (!skb)
        return;
    CHECK(vi->fn.forward(vi, skb, lan) == ZUTE_ERROR);
    CHECK(skb->len == len && memcmp(skb->data, frame, len) == 0);
    kfree_skb(skb);

    CHECK(vi->fn.brc_delete(vi, host_a) == ZUTE_OK);
    CHECK(vi->fn.brc_delete(vi, host_b) == ZUTE_OK);
}

static void connection_entry(vok_t *vi)
{
    vok_ipc_t conn;
    memset(&conn, 0, sizeof conn);
    memcpy(&conn.sip, (const unsigned char[]){192, 168, 1, 10}, 4);
    memcpy(&conn.dip, (const unsigned char[]){198, 18, 0, 1}, 4);
    memcpy(&conn.sp, (const unsigned char[]){0x9c, 0x41}, 2);
    memcpy(&conn.dp, (const unsigned char[]){0x00, 0x50}, 2);
    conn.proto = 6;
    conn.action = VOK_ACT_SNAT;
    CHECK(vi->fn.ipc_add(vi, &conn) == ZUTE_OK);
    CHECK(vi->fn.ipc_add(vi, &conn) == ZUTE_ERROR);
    const vok_ipc_t *found = kvih->fn.ipc_lkup(kvih, conn.sip, conn.dip, conn.proto, conn.sp,
                                               conn.dp);
    CHECK(found != NULL && found->action == VOK_ACT_SNAT);
    CHECK(vi->fn.ipc_count(vi) == 1);
    CHECK(vi->fn.ipc_delete(vi, conn.sip, conn.dip, conn.proto, conn.sp, conn.dp) == ZUTE_OK);
    CHECK(vi->fn.ipc_count(vi) == 0);
}

int main(void)
{
    int token = 42;
    kernel_model_reset();
    CHECK(kmod_load(&vok_module) == 0);
    CHECK(kvih != NULL && vok_attach_fn != NULL);

    osl_t *osh = osl_attach("cdrv");
    vok_t *vi = vok_attach_fn(osh, "cdrv", NULL, on_detach, &token);
    CHECK(vi != NULL);
    if (!vi)
        return 1;

    struct net_device *lan = netdev_create("lan0", mac_lan, port_xmit);
    struct net_device *wan = netdev_create("wan0", mac_wan, port_xmit);
    struct net_device *wan10 = netdev_create_vlan(wan, 10);
    CHECK(lan && wan && wan10 && strcmp(wan10->name, "wan0.10") == 0);
    CHECK(is_vlan_dev(wan10) && vlan_dev_info(wan10)->real_dev == wan);
    CHECK(vi->fn.dev_register(vi, lan, 1) == ZUTE_OK);
    CHECK(vi->fn.dev_register(vi, wan, 0) == ZUTE_OK);
    CHECK(vi->fn.enable(vi, lan, 1) == ZUTE_OK && vi->fn.isenabled(vi, lan) == 1);
    CHECK(vi->fn.isbridge(vi, lan) == 1 && vi->fn.isbridge(vi, wan) == 0);
    CHECK(vi->fn.dev_vlan_add(vi, wan, 10, wan10) == ZUTE_OK);
    CHECK(vi->fn.dev_vlan_add(vi, wan10, 10, wan10) == ZUTE_NOTFOUND);

    bridge_one_frame(vi, lan, wan);
    connection_entry(vi);

    /* A refused operation says why in the kernel log. */
    const size_t lines = klog_line_count();
    CHECK(vi->fn._vok_pppox_disassoc_tunnel(vi, NULL) == ZUTE_ERROR);
    CHECK(klog_line_count() == lines + 1 && strstr(klog_line(lines), "disassoc") != NULL);

    CHECK(vi->fn.dev_vlan_delete(vi, wan, 10) == ZUTE_OK);
    vi->fn.dev_unregister(vi, lan);
    vi->fn.dev_unregister(vi, wan);
    vi->fn.detach(vi);
    CHECK(detached == 42);

    kmod_unload(&vok_module);
    CHECK(kvih == NULL && vok_attach_fn == NULL);
    CHECK(osl_detach(osh) == 0);
    CHECK(osl_total_blocks() == 0);
    netdev_destroy(wan10);
    netdev_destroy(wan);
    netdev_destroy(lan);
    CHECK(netdev_live_count() == 0 && skb_live_count() == 0);
    kernel_model_reset(); /* what the model keeps to catch a double release */
    if (failures)
        return 1;
    puts("c client: ok");
    return 0;
}
