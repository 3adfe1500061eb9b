/*
 * vok: the public, C-compatible interface of the packet fast path.
 *
 * A driver, the kernel's NAT and bridge code and tunnel modules reach the
 * engine only through an instance (vok_t) and its operation table
 * (vok_fn_t).  Every member takes the instance it is called through as its
 * first argument.  Addresses and ports are always in network byte order,
 * exactly as they stand in the headers, and are compared without
 * conversion.
 *
 * The platform model around the engine (module load, devices, packet
 * buffers, OS-layer handles, the log, jiffies) is declared in
 * vok/platform.h; with it a C program drives the engine as a driver would.
 *
 * Locking: the engine is built for a uniprocessor, non-preemptible kernel.
 * Every table walk and change runs with bottom halves disabled; `forward`
 * runs in the receiving driver's softirq.  Entries returned by a lookup may
 * be used without a lock until the caller next enables softirq work that
 * could remove them.
 */
#ifndef VOK_VOK_H
#define VOK_VOK_H

#include <stddef.h>
#include <stdint.h>

#include "vok/api.h"
#include "vok/counters.h"

#ifdef __cplusplus
extern "C" {
#endif

struct sk_buff;
struct net_device;
typedef struct osl_info osl_t; /* OS-layer handle; see vok/osl.h */

/* Result codes. */
#define ZUTE_OK 0
#define ZUTE_ERROR (-1)     /* failure; or: frame refused, unchanged, slow path */
#define ZUTE_BADARG (-2)    /* missing instance, table or record */
#define ZUTE_NOTFOUND (-30) /* missing device record or VLAN slot */

/* Action bits of connection and bridge entries. */
#define VOK_ACT_TAG 0x1u   /* leave with an 802.1Q tag carrying the entry's vid */
#define VOK_ACT_STRIP 0x2u /* remove a tag present on arrival (0x1 wins) */
#define VOK_ACT_SNAT 0x4u  /* translate source address and port (wins over 0x8) */
#define VOK_ACT_DNAT 0x8u  /* translate destination address and port */

/* Tunnel types of vok_ipc_t.pppox_type. */
#define VOK_PPPOX_PPPOE 0u
#define VOK_PPPOX_L2TP 1u
#define VOK_PPPOX_PPTP 2u

#define VOK_BRC_BUCKETS 32
#define VOK_IPC_BUCKETS 128
#define VOK_VLAN_MAP_DIM 8
#define VOK_DEV_VLAN_SLOTS 32
#define VOK_VLAN_ID_MAX 32 /* dev_vlan_add/delete accept 0..32 inclusive */
#define VOK_NAME_LEN 8

typedef struct vok_instance vok_t;

/* Bridge cache entry: a MAC address and the device behind which it lives.
 * brc_add copies the caller's record; the cache owns its copy. */
typedef struct vok_brc {
    struct vok_brc *next;     /* chain link, owned by the cache */
    uint8_t ea[6];            /* key */
    uint16_t vid;             /* VLAN id for frames that leave tagged */
    struct net_device *txifp; /* egress device of bridged frames */
    uint32_t action;          /* VOK_ACT_TAG / VOK_ACT_STRIP */
    uint32_t live;            /* jiffies of last fast-path use */
} vok_brc_t;

/* A connection tuple, network byte order as in the headers. */
typedef struct vok_conn_tuple {
    uint32_t sip;
    uint32_t dip;
    uint16_t sp;
    uint16_t dp;
    uint8_t proto;
} vok_conn_tuple_t;

/* L2TP session record, learnt from an outgoing L2TP data packet and embedded
 * in the connection entry it carries.  Network byte order throughout. */
typedef struct vok_l2tp_tunnel {
    struct net_device *dev; /* device the learnt packet was leaving on */
    uint32_t saddr;         /* outer source (local end) */
    uint32_t daddr;         /* outer destination (peer) */
    uint16_t sport;
    uint16_t dport;
    uint8_t proto; /* 17 */
    uint16_t prio; /* 0..7 from the outer TOS */
    uint8_t tos;
    uint16_t l2tp_flags; /* first two L2TP octets as they were */
    uint16_t tunnel_id;
    uint16_t session_id;
    uint32_t l2tp_hdr_len; /* 6..16 */
    uint8_t ppp_hdr[16];
    uint32_t ppp_hdr_len; /* 1, 2 or 4 */
} vok_l2tp_tunnel_t;

/* Connection cache entry: one accelerated direction of a connection, keyed
 * by the five-tuple with which its packets arrive (before translation).
 * ipc_add copies the caller's complete record; the cache owns its copy. */
typedef struct vok_ipc {
    struct vok_ipc *next;    /* chain link, owned by the cache */
    uint32_t sip;            /* key */
    uint32_t dip;            /* key */
    uint16_t sp;             /* key */
    uint16_t dp;             /* key */
    uint8_t proto;           /* key: 6 TCP, 17 UDP */
    uint16_t vid;            /* egress VLAN id */
    uint8_t dhost[6];        /* Ethernet destination written into routed frames */
    uint8_t shost[6];        /* Ethernet source written into routed frames */
    struct net_device *txif; /* egress device */
    uint32_t action;         /* VOK_ACT_* */
    vok_brc_t *brcp;         /* next hop's bridge entry, may be null */
    uint32_t live;           /* jiffies of last fast-path use */
    uint32_t nat_ip;         /* translated address */
    uint16_t nat_port;       /* translated port */
    uint8_t sa[6];           /* creator's second address; bulk-removal filter */
    uint32_t pppox_valid;    /* non-zero: leaves through a tunnel */
    uint32_t pppox_type;     /* VOK_PPPOX_* */
    void *pppox_info;        /* tunnel information for the registered ops */
    int32_t tolan;           /* frames received from the tunnel and forwarded */
    int32_t towan;           /* frames sent into the tunnel */
    vok_l2tp_tunnel_t l2tp_tunnel;
} vok_ipc_t;

/* One VLAN device on top of a registered device; free when vdev is null. */
typedef struct vok_vlan_slot {
    uint16_t vid;
    struct net_device *vdev;
} vok_vlan_slot_t;

/* Registered device record. */
typedef struct vok_dev {
    struct vok_dev *next;
    vok_t *owner;           /* instance it was registered through; the kernel
                                  instance once that client has detached */
    struct net_device *dev; /* key */
    uint8_t enabled;
    uint8_t isbridge;
    vok_vlan_slot_t vlans[VOK_DEV_VLAN_SLOTS];
    osl_t *osh; /* handle the record was obtained with; it is
                                  released with this handle */
} vok_dev_t;

/* Per-frame information lent to the tunnel operations. */
typedef struct vok_pppox_xmit_info {
    uint32_t ether_type; /* always 0x0800 */
    uint32_t l2_hdr_len; /* 14, or 18 with an 802.1Q tag */
    uint16_t prio;       /* 0..7; 0 for tagged frames */
} vok_pppox_xmit_info;

/* Tunnel operations registered by a tunnel module.  The record is owned by
 * the registrant and must stay valid while registered. */
typedef struct vok_pppox_ops {
    /* Non-zero when frame[0..len) is a tunnelled frame for the fast path;
     * *offset then holds the offset of the inner IPv4 header. */
    int (*pppox_rcv_classify)(const uint8_t *frame, uint32_t len, uint32_t *offset);
    /* Non-zero when the packet may be encapsulated on the fast path.  Leaves
     * the packet and its data where they are. */
    int (*pppox_xmit_validate)(void *info, struct sk_buff **pkt, vok_pppox_xmit_info *xi);
    /* Non-zero on success: *pkt holds the complete frame for *dev. */
    int (*pppox_xmit_encapsulate)(void *info, struct sk_buff **pkt, struct net_device **dev,
                                  vok_pppox_xmit_info *xi);
    void (*pppox_reserved)(void); /* never called */
} vok_pppox_ops;

typedef void (*vok_detach_cb_t)(vok_t *vi, void *arg);

/* The operation table, 27 members in this order (members 18 and 19 are
 * data).  Every function member takes the instance it is called through
 * first; every instance reaches the same tables.  Cache entries belong to
 * the tables and are obtained and released with the kernel instance's
 * OS-layer handle, whichever instance is called, because they outlive the
 * clients that add them; a device record is obtained with the handle of the
 * instance that registers it and released with that same handle.  Until
 * the first client has attached (and again after vok_kdetach), the tables
 * do not exist: lookups give null, additions and deletions fail as noted,
 * removals do nothing.  Tuples are (source address, destination address,
 * protocol, source port, destination port), network order. */
typedef struct vok_fn {
    /* Unlinks a per-client instance, calls its detach_cb, releases it.  The
     * kernel instance, null, or an instance already detached: no effect.
     * Entries and devices added through it stay. */
    void (*detach)(vok_t *vi);
    /* Per-frame entry, in the receiving driver's softirq.  0: the frame was
     * consumed (sent, or taken by a tunnel path); the caller must not touch
     * it again.  ZUTE_ERROR: refused; bytes, length and data pointer are as
     * they came, and the caller passes it up the normal stack. */
    int (*forward)(vok_t *vi, struct sk_buff *skb, struct net_device *rxdev);
    /* The registered device's flags; 0 for an unregistered device. */
    int (*isenabled)(vok_t *vi, struct net_device *dev);
    int (*isbridge)(vok_t *vi, struct net_device *dev);
    /* Copies the record into the bridge cache.  ZUTE_ERROR when the address
     * is present (the present entry is kept), on no memory or no table. */
    int (*brc_add)(vok_t *vi, const vok_brc_t *rec);
    /* ZUTE_ERROR when the address is absent.  Connection entries whose brcp
     * named the entry have it cleared in the same section. */
    int (*brc_delete)(vok_t *vi, const uint8_t *ea);
    /* Copies vid, txifp and action into the present entry and sets its live
     * to 0; ZUTE_ERROR when the address is absent. */
    int (*brc_update)(vok_t *vi, const vok_brc_t *rec);
    /* The entry, valid until it is removed, or null. */
    vok_brc_t *(*brc_lkup)(vok_t *vi, const uint8_t *ea);
    /* Copies the complete record into the connection cache.  ZUTE_ERROR when
     * the tuple is present (the present entry is kept), on no memory or no
     * table. */
    int (*ipc_add)(vok_t *vi, const vok_ipc_t *rec);
    /* ZUTE_ERROR when no entry has the tuple. */
    int (*ipc_delete)(vok_t *vi, uint32_t sip, uint32_t dip, uint8_t proto, uint16_t sp, uint16_t dp);
    /* Number of entries (the same through every instance); ZUTE_BADARG
     * without a table. */
    int (*ipc_count)(vok_t *vi);
    /* Removes every entry that equals key wherever mask has a 1 bit (sa,
     * dhost, the tuple, nat_ip, nat_port).  ZUTE_BADARG for a missing
     * argument or table, otherwise ZUTE_ERROR after the walk. */
    int (*ipc_delete_multi)(vok_t *vi, const vok_ipc_t *key, const vok_ipc_t *mask);
    /* Removes every entry inside [lower, upper] field by field, in numeric
     * order (a field with both bounds 0 is free; a non-zero lower bound with
     * a zero upper bound admits nothing); lower's txif, sa and dhost filter
     * when set.  Results as ipc_delete_multi. */
    int (*ipc_delete_range)(vok_t *vi, const vok_ipc_t *lower, const vok_ipc_t *upper);
    /* The entry, valid until it is removed, or null. */
    vok_ipc_t *(*ipc_lkup)(vok_t *vi, uint32_t sip, uint32_t dip, uint8_t proto, uint16_t sp,
                           uint16_t dp);
    /* Sets a registered device's enabled flag; ZUTE_ERROR when unregistered. */
    int (*enable)(vok_t *vi, struct net_device *dev, uint8_t flag);
    /* Registers a device (disabled, no VLAN devices); ZUTE_ERROR when it is
     * registered already, on no memory or no table. */
    int (*dev_register)(vok_t *vi, struct net_device *dev, uint8_t isbridge);
    /* Removes every bridge and connection entry leading to the device, its
     * record and its row of the VLAN map. */
    void (*dev_unregister)(vok_t *vi, struct net_device *dev);
    vok_detach_cb_t detach_cb; /* called as detach_cb(instance, detach_cb_arg) */
    void *detach_cb_arg;
    /* VLAN ids 0..32.  ZUTE_ERROR for a bad argument, ZUTE_NOTFOUND for an
     * unregistered device.  A full slot array stores nothing (still 0). */
    int (*dev_vlan_add)(vok_t *vi, struct net_device *dev, uint16_t vid, struct net_device *vdev);
    /* ZUTE_NOTFOUND when no occupied slot has the VLAN id. */
    int (*dev_vlan_delete)(vok_t *vi, struct net_device *dev, uint16_t vid);
    /* Replaces the registered tunnel operations (null is ignored).  0. */
    int (*pppox_ops_register)(vok_t *vi, vok_pppox_ops *ops);
    /* Empties the registration.  0. */
    int (*pppox_ops_unregister)(vok_t *vi);
    /* 1 when ops is the registered record (null: nothing registered). */
    int (*pppox_ops_registered)(vok_t *vi, vok_pppox_ops *ops);
    /* Binds the entry with the tuple (untranslated) to a tunnel: sets its
     * pppox_type and pppox_info.  ZUTE_ERROR when no entry matches. */
    int (*pppox_assoc)(vok_t *vi, uint32_t type, void *info, const vok_conn_tuple_t *tuple);
    /* Clears pppox_info in every entry that holds info.  ZUTE_ERROR (with a
     * log line) for a null info or no table. */
    int (*_vok_pppox_disassoc_tunnel)(vok_t *vi, void *info);
    /* Learns an L2TP session from an outgoing L2TP data packet (only read)
     * and binds it to the connection it carries.  0. */
    int (*l2tp_assoc_tunnel)(vok_t *vi, struct sk_buff *skb);
} vok_fn_t;

/* An engine instance.  All instances share the same four tables. */
struct vok_instance {
    uint8_t enabled; /* "vok_disable" was 0 at creation */
    vok_fn_t fn;
    osl_t *osh;           /* handle for everything this instance allocates */
    vok_brc_t **brc_tbl;  /* VOK_BRC_BUCKETS heads */
    vok_ipc_t **ipc_tbl;  /* VOK_IPC_BUCKETS heads */
    vok_dev_t **dev_list; /* shared head cell */
    struct net_device *(*vlan_map)[VOK_VLAN_MAP_DIM]; /* 8 rows (ifindex) x 8 (vid) */
    int32_t ipc_entries;                              /* maintained in the kernel instance only */
    vok_pppox_ops **px_ops_holder;                    /* the module's single ops cell */
    uint32_t *client_word;                            /* stored, never dereferenced */
    char name[VOK_NAME_LEN];
    vok_t *next; /* next per-client instance */
};

VOK_API_BEGIN

/* The forwarding counters vok_hit_cnt[VOK_HIT_COUNTERS] and their names:
 * vok/counters.h. */

/* Exported functions. */

/* The kernel instance.  The first call of a load sets it up (name cut to 7
 * characters, status files created); every later call, also after
 * vok_kdetach, returns it unchanged and ignores its arguments. */
vok_t *vok_kattach(osl_t *osh, const char *name);
/* A new per-client instance obtained with osh, or null.  Resets the
 * forwarding counters first, also when it fails.  The first successful
 * call creates the shared tables.  client_word (null: a module-wide zero
 * word) is stored, never dereferenced; cb(instance, cb_arg) is called once,
 * by detach or by the unload. */
vok_t *_vok_attach(osl_t *osh, const char *name, uint32_t *client_word, vok_detach_cb_t cb,
                   void *cb_arg);
/* Tears down what the kernel instance holds: device records, client
 * instances (each callback called once, after its instance left the
 * list), cache entries, tables, status files.  0; ZUTE_BADARG and no
 * effect for any instance but the kernel's. */
int vok_kdetach(vok_t *vi);

typedef vok_t *(*vok_attach_fn_t)(osl_t *osh, const char *name, uint32_t *client_word,
                                  vok_detach_cb_t cb, void *cb_arg);

VOK_API_END

#ifdef __cplusplus
}
#endif

#endif /* VOK_VOK_H */
