// The engine side of the fuzz targets: one fresh engine per input (the
// module loaded on a fresh kernel model, a client attached, three capturing
// devices), every table change made on the engine and on the model's
// shadow alike, every frame step run through the model first and then
// through the engine, and the two held against each other.  Any difference
// aborts the run with a message naming what differed, so that libFuzzer
// keeps the input as a reproducer.
//
// What every step is held to: the result code, the change of each of the
// 29 forwarding counters, the frame each driver was given (bytes, device,
// priority, MAC header), the packets released through the OS layer, the
// lines logged, what a tunnel module's operations were shown, and
// afterwards every shadow entry against the engine's (stamps, tunnel
// counts and bindings, bridge links, VLAN device statistics, the
// registered operations).  A refused frame must be exactly as it came and
// must not have been sent.  No step may allocate table memory, and when
// the engine is unloaded nothing may be left allocated: no packet, no
// route reference, no block on any OS-layer handle.
#pragma once

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "engine/module.h"
#include "model.hpp"
#include "platform/hooks.h"
#include "platform/jiffies.h"
#include "platform/log.h"
#include "platform/model.h"
#include "platform/netdevice.h"
#include "platform/osl.h"
#include "platform/route.h"
#include "platform/settings.h"
#include "platform/skbuff.h"
// The engine's entry points below the operation table that the targets
// call directly.
#include "fastpath/tunnel_rx.hpp"
#include "pppox/l2tp_assoc.hpp"
#include "pppox/l2tp_ops.hpp"
#include "pppox/pppox_xmit.hpp"
#include "pppox/tunnel_ops.hpp"

namespace vok::fuzz {

// The attribute stands on a separate declaration because GCC does not accept one at that place on
// a function definition. It makes the compiler check each call's arguments against the format
// string, argument 1, with the values starting at argument 2.
[[noreturn]] inline void fail(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] inline void fail(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    fprintf(stderr, "%s: ", program_invocation_short_name);
    vfprintf(stderr, fmt, ap);
    fputc('\n', stderr);
    va_end(ap);
    // Aborting runs no destructors, so the leak checks in ~Harness do not add a second message
    // about the state a failed step left behind.
    abort();
}

// A byte-wise reader of the fuzzer's input; past the end it gives zeros.
class Input {
public:
    // Borrows the bytes without copying them, so the fuzzer's buffer has to outlive the reader.
    Input(const uint8_t *data, size_t size) : p_(data), n_(size) {}
    // At the end the position stays where it is, so `i_` cannot pass `n_` and the subtractions in
    // rest() and left() cannot wrap.
    uint8_t u8() { return i_ < n_ ? p_[i_++] : 0; }
    uint16_t u16() { return static_cast<uint16_t>(u8() | u8() << 8); }
    uint32_t u32() { return u16() | static_cast<uint32_t>(u16()) << 16; }
    // Unlike the integer readers this does not pad with zeros: asking for 4 bytes with 2 left
    // gives 2 bytes. A caller that needs an exact length has to check the size of the result.
    Bytes bytes(size_t n)
    {
        Bytes b;
        while (n-- && i_ < n_)
            b.push_back(p_[i_++]);
        return b;
    }
    Bytes rest() { return bytes(n_ - i_); }
    bool empty() const { return i_ >= n_; }
    size_t left() const { return n_ - i_; }

private:
    const uint8_t *p_;
    size_t n_;
    size_t i_ = 0;
};

// The libFuzzer entry of a target: inputs shorter than the target's header
// are passed over.
inline int run_input(const uint8_t *data, size_t size, size_t header_len,
                     void (*run)(const uint8_t *, size_t))
{
    // A target may read its header bytes without a check of its own because of this test. With a
    // header of 14, an input of 13 bytes is skipped and one of exactly 14 runs with an empty
    // frame.
    if (size >= header_len)
        run(data, size);
    // libFuzzer expects 0 from a normal run; a difference is reported through fail(), not through
    // this value.
    return 0;
}

// ---- the capturing driver --------------------------------------------------

enum class Driver : uint8_t { free_it, keep_it, busy };

// What a driver saw at the moment of the call. The bytes are a copy because the packet may be
// freed before Step::finish compares them. The device is recorded twice since the argument and the
// packet's own field could disagree, and finish() wants both to be the model's device.
struct Seen {
    Bytes bytes;
    struct net_device *dev = nullptr;     // the device argument
    struct net_device *skb_dev = nullptr; // the packet's device field
    uint32_t prio = 0;
    bool mac_at_data = false;
};

// State shared between the harness and capture_xmit. Step sets the mode and empties `seen` before
// each frame step; packets in `kept` belong to the harness until release_kept() frees them.
struct Capture {
    Driver mode = Driver::free_it;
    std::vector<Seen> seen;
    std::vector<struct sk_buff *> kept;
};

// Global because a driver's transmit function gets the packet and the device but no pointer to a
// harness. The Harness constructor resets it, so one harness at a time can be in use.
inline Capture capture;

// Transmit function of each device the harness creates. It records the frame first and then ends
// in the way `capture.mode` asks for.
inline int capture_xmit(struct sk_buff *skb, struct net_device *dev)
{
    // The record has to be taken before the switch: after kfree_skb() the packet's data and fields
    // may no longer be read.
    capture.seen.push_back({Bytes(skb->data, skb->data + skb->len), dev, skb->dev, skb->priority,
                            skb->mac_header == skb->data});
    switch (capture.mode) {
    case Driver::free_it:
        kfree_skb(skb);
        return NETDEV_TX_OK;
    case Driver::keep_it:
        // Success is reported while the packet stays alive, as with a driver that sends later.
        // Step::finish expects no release for it and frees it after the count has been compared.
        capture.kept.push_back(skb);
        return NETDEV_TX_OK;
    case Driver::busy:
        // The packet is neither freed nor stored here, so it remains with the caller. Step::finish
        // still expects one release, and a live packet left over would fail its ownership check.
        return NETDEV_TX_BUSY;
    }
    return NETDEV_TX_OK;
}

// ---- an outside tunnel module (PPPoE or PPTP) -------------------------------

struct FakeModule {
    // Filled by the Harness constructor. A target may change a member before it calls
    // register_ops(), as the tunnel target does to take the classifier out.
    vok_pppox_ops ops{};
    vok_pppox_ops empty_ops{}; // registered, but without members
    // Points into the current harness's shadow, so that model and fake module answer from the same
    // settings. It is valid for that harness's lifetime.
    FakeClassifier *classifier = nullptr;
    unsigned classify_calls = 0;
    bool classify_args_ok = true;
    // Set by arm_classifier() before a step: the address, length and preset cell the classifier
    // has to be given. The address points into the packet itself, so a classifier shown a copy of
    // the frame would be noticed.
    const uint8_t *expect_frame = nullptr;
    uint32_t expect_len = 0, expect_cell = 0;
    unsigned validate_calls = 0, encap_calls = 0;
    // Copies of what each operation was handed, for check_handoff(). They keep their old contents
    // when a step does not call the operation, so they mean something only together with the call
    // counts.
    vok_pppox_xmit_info xi_validate{}, xi_encap{};
    Bytes at_validate, at_encap;
};

// Global for the same reason as `capture`: the classifier operation has no context argument
// through which a harness could be reached.
inline FakeModule fake;

// Claims a frame by its EtherType alone and then reports the offset the input chose, whether or
// not it lies inside the frame. When it claims nothing it leaves the cell as it was preset.
inline int fake_classify(const uint8_t *frame, uint32_t len, uint32_t *offset)
{
    fake.classify_calls++;
    // A mismatch is noted here and reported by check_classifier_args() after the engine has
    // returned. The null test comes before the cell is read.
    if (frame != fake.expect_frame || len != fake.expect_len || !offset || *offset != fake.expect_cell)
        fake.classify_args_ok = false;
    // The EtherType is in bytes 12 and 13, so a frame shorter than 14 bytes must not be read here.
    if (len >= 14 && be16(frame + 12) == fake.classifier->type) {
        *offset = fake.classifier->offset;
        return 1;
    }
    return 0;
}

// Answers what the session says and changes nothing. The `info` pointer is taken to be a
// FakeSession, so an entry bound to any other object must not reach this function.
inline int fake_validate(void *info, struct sk_buff **pskb, vok_pppox_xmit_info *xi)
{
    fake.validate_calls++;
    fake.xi_validate = *xi;
    fake.at_validate.assign((*pskb)->data, (*pskb)->data + (*pskb)->len);
    return static_cast<const FakeSession *>(info)->validate_ok;
}

// Plays each way an encapsulate operation can end. The result is built as `hdr_len` pattern bytes
// followed by the frame without its first `l2_hdr_len` bytes: a 100-byte frame with a 14-byte link
// header and a 20-byte tunnel header becomes 20 + 86 = 106 bytes.
inline int fake_encapsulate(void *info, struct sk_buff **pskb, struct net_device **dev,
                            vok_pppox_xmit_info *xi)
{
    const auto *t = static_cast<const FakeSession *>(info);
    struct sk_buff *skb = *pskb;
    fake.encap_calls++;
    fake.xi_encap = *xi;
    fake.at_encap.assign(skb->data, skb->data + skb->len);
    Bytes tunnelled(t->hdr_len, t->pattern);
    // The payload is copied out now because the replace path frees the packet it comes from.
    tunnelled.insert(tunnelled.end(), skb->data + xi->l2_hdr_len, skb->data + skb->len);
    // Puts a new packet in the caller's pointer and frees the old one. From then on the old
    // address is invalid, and the engine has to go on with what `*pskb` names.
    auto replace = [&] {
        struct sk_buff *n = skb_alloc_rx_headroom(tunnelled.data(),
                                                  static_cast<unsigned>(tunnelled.size()), 16, 0);
        if (!n)
            fail("no buffer for the tunnel module");
        kfree_skb(skb);
        *pskb = n;
    };
    switch (t->encap) {
    case Encap::fail:
        return 0;
    case Encap::push:
        // The pull gives the link header's bytes back as head room, so both count. With 2 bytes of
        // head room and a 14-byte link header, a tunnel header of 16 fits, while one of 17 is
        // refused before the frame has been touched.
        if (skb_headroom(skb) + xi->l2_hdr_len < t->hdr_len)
            return 0;
        // The pull must come before the push: it drops the old link header and makes the room that
        // the check above has counted.
        skb_pull(skb, xi->l2_hdr_len);
        memset(skb_push(skb, t->hdr_len), t->pattern, t->hdr_len);
        *dev = t->egress;
        return 1;
    case Encap::replace:
        replace();
        *dev = t->egress;
        return 1;
    // Fails after the packet has been exchanged, so the caller owns the new packet and must
    // release that one; the pointer it passed in names a freed packet.
    case Encap::replace_fail:
        replace();
        return 0;
    // Reports success but leaves `*dev` and the frame alone, so the engine has to cope with an
    // encapsulation that names no device.
    case Encap::no_device:
        return 1;
    }
    return 0;
}

// ---- one engine and its shadow ---------------------------------------------

class Harness {
public:
    // Brings up one engine from a clean state. The order matters: the kernel model is reset first,
    // the setting is made before the module load and the attaches, and the devices come last.
    explicit Harness(bool enabled = true)
    {
        kernel_model_reset();
        capture = Capture{};
        // Drops the call counts and any changed operations of the previous input; otherwise the
        // result of one input could depend on the one before it.
        fake = FakeModule{};
        fake.ops = {fake_classify, fake_validate, fake_encapsulate, nullptr};
        fake.classifier = &s.classifier;
        // Has to be in place before the instances are attached, since the flag of the attached
        // instance is compared with it below.
        if (!enabled)
            settings_set("vok_disable", "1");
        if (kmod_load(&vok_module) != 0)
            fail("module load failed");
        osh_ = osl_attach("fuzz");
        osh2_ = osl_attach("fuzz2");
        vi = vok_attach_fn(osh_, "eth0", nullptr, nullptr, nullptr);
        vi2_ = vok_attach_fn(osh2_, "eth1", nullptr, nullptr, nullptr);
        // Besides the two client instances the kernel instance `kvih` has to exist, because
        // use_instance() and check_tables() go through all three.
        if (!vi || !vi2_ || !kvih)
            fail("attach failed");
        via = vi;
        s.enabled = enabled;
        if (vi->enabled != (enabled ? 1 : 0))
            fail("the instance's enabled flag does not follow vok_disable");
        for (const char *name : {"lan0", "wan0", "wan1"}) {
            // The last byte is taken before the device is stored, so lan0 ends in 01, wan0 in 02
            // and wan1 in 03.
            const uint8_t mac[6] = {2, 0, 0, 0, 0xdd, static_cast<uint8_t>(real.size() + 1)};
            real.push_back(netdev_create(name, mac, capture_xmit));
        }
    }

    // Tears down in reverse and checks ownership at each stage. Packets and route references are
    // counted while the module is still loaded, memory after it is gone.
    ~Harness()
    {
        // Packets held for a keeping driver are the harness's own and would otherwise count as
        // lost ones.
        release_kept();
        if (skb_live_count() != 0)
            fail("a packet was left without owner");
        if (route_refs_held() != 0)
            fail("a route reference is held");
        kmod_unload(&vok_module);
        // The clients' handles outlive the module on purpose: a block the unload failed to free is
        // still charged to its handle, and the detach reports it.
        if (osl_detach(osh_) != 0 || osl_detach(osh2_) != 0)
            fail("a client handle leaks");
        if (osl_total_blocks() != 0)
            fail("%zu blocks are left allocated after the unload", osl_total_blocks());
        // VLAN devices go first because each refers to the real device under it.
        for (struct net_device *d : vlans_)
            netdev_destroy(d);
        for (struct net_device *d : real)
            netdev_destroy(d);
        kernel_model_reset();
    }

    // A copy would share the engine, the devices and the globals, and its destructor would tear
    // them down a second time.
    Harness(const Harness &) = delete;
    Harness &operator=(const Harness &) = delete;

    // The model's picture of the engine's tables. Each method that changes a table works out the
    // expected result from it, calls the engine, and changes the shadow to match.
    Shadow s;
    Routes routes;
    vok_t *vi = nullptr;  // the first client's instance; the comparisons read through it
    vok_t *via = nullptr; // the instance the next operations are called through

    // Every instance reaches the same tables: a client's, a second
    // client's, or the kernel instance.
    void use_instance(unsigned k)
    {
        vok_t *const all[3] = {vi, vi2_, kvih};
        via = all[k % 3];
    }
    std::vector<struct net_device *> real; // lan0, wan0, wan1
    // A connection entry holds a bare pointer to its session, so an element must not move while
    // entries exist.
    std::deque<FakeSession> sessions;      // outside tunnel objects (stable addresses)

    // The index wraps, so any input byte selects a device: 3 gives lan0 again.
    struct net_device *dev(unsigned i) { return real[i % real.size()]; }

    // The VLAN device with VLAN id `vid` on `on`, created once.
    struct net_device *vlan_dev(struct net_device *on, uint16_t vid)
    {
        // The list is searched first so that the same id on the same device gives one and the same
        // pointer; the shadow's map and statistics are keyed by it.
        for (struct net_device *d : vlans_)
            if (vlan_dev_info(d)->real_dev == on && vlan_dev_info(d)->vlan_id == vid)
                return d;
        struct net_device *d = netdev_create_vlan(on, vid);
        if (!d)
            fail("no VLAN device");
        vlans_.push_back(d);
        return d;
    }

    void set_jiffies(uint32_t now)
    {
        // Both clocks have to move together, since the `live` stamps written by the model and by
        // the engine are compared exactly.
        s.jiffies = now;
        jiffies = now;
    }

    // ---- table changes, on the engine and the shadow -----------------------

    void expect_rc(const char *what, int got, int want)
    {
        if (got != want)
            fail("%s returned %d, the model says %d", what, got, want);
    }

    // Adds a connection entry; `brcp` names a bridge entry that the record
    // points at (when it exists).
    int add_conn(vok_ipc_t rec, const std::optional<Mac> &brcp = std::nullopt)
    {
        // Pointers in the caller's record are not taken over. The bridge link is set below from a
        // lookup in the engine, so it is either null or an entry the engine holds.
        rec.next = nullptr;
        rec.brcp = nullptr;
        std::optional<Mac> named;
        // The bridge entry has to be added before the connection. If the shadow does not know the
        // address, the connection goes in without a link and the shadow records none.
        if (brcp && s.bridge(brcp->data())) {
            rec.brcp = via->fn.brc_lkup(via, brcp->data());
            named = brcp;
        }
        // The tuple lists the ports before the protocol, while ipc_lkup and ipc_delete take the
        // protocol before the ports. Mind the order when copying such a call.
        const vok_conn_tuple_t t{rec.sip, rec.dip, rec.sp, rec.dp, rec.proto};
        // A second entry with the same tuple must be refused, and then the shadow keeps the first
        // one unchanged.
        const int want = s.conn(t) ? ZUTE_ERROR : 0;
        expect_rc("ipc_add", via->fn.ipc_add(via, &rec), want);
        if (want == 0) {
            ShadowConn c;
            c.rec = rec;
            c.brcp = named;
            c.live = rec.live;
            c.tolan = rec.tolan;
            c.towan = rec.towan;
            c.pppox_type = rec.pppox_type;
            c.info = rec.pppox_info;
            c.tunnel = rec.l2tp_tunnel;
            s.conns.push_back(c);
        }
        return want;
    }

    void delete_conn(const vok_conn_tuple_t &t)
    {
        const int want = s.conn(t) ? 0 : ZUTE_ERROR;
        expect_rc("ipc_delete", via->fn.ipc_delete(via, t.sip, t.dip, t.proto, t.sp, t.dp), want);
        std::erase_if(s.conns, [&](const ShadowConn &c) { return c.keyed(t); });
    }

    // The two bulk removals answer ZUTE_ERROR after their walk.
    void delete_multi(const vok_ipc_t &key, const vok_ipc_t &mask)
    {
        expect_rc("ipc_delete_multi", via->fn.ipc_delete_multi(via, &key, &mask), ZUTE_ERROR);
        std::erase_if(s.conns, [&](const ShadowConn &c) { return masked_match(c.rec, key, mask); });
        // The return code does not tell what was removed, so the comparison of entry counts and
        // lookups is what shows whether both sides removed the same entries.
        check_tables();
    }

    void delete_range(const vok_ipc_t &lower, const vok_ipc_t &upper)
    {
        expect_rc("ipc_delete_range", via->fn.ipc_delete_range(via, &lower, &upper), ZUTE_ERROR);
        std::erase_if(s.conns, [&](const ShadowConn &c) { return range_match(c.rec, lower, upper); });
        check_tables();
    }

    void add_bridge(const vok_brc_t &rec)
    {
        // The Ethernet address alone is the key: a record with a known address and another VLAN id
        // still counts as a duplicate.
        const int want = s.bridge(rec.ea) ? ZUTE_ERROR : 0;
        expect_rc("brc_add", via->fn.brc_add(via, &rec), want);
        if (want == 0) {
            ShadowBridge b;
            memcpy(b.ea.data(), rec.ea, 6);
            b.vid = rec.vid;
            b.txifp = rec.txifp;
            b.action = rec.action;
            b.live = rec.live;
            s.bridges.push_back(b);
        }
    }

    void update_bridge(const vok_brc_t &rec)
    {
        ShadowBridge *b = s.bridge(rec.ea);
        expect_rc("brc_update", via->fn.brc_update(via, &rec), b ? 0 : ZUTE_ERROR);
        if (b) {
            b->vid = rec.vid;
            b->txifp = rec.txifp;
            b->action = rec.action;
            // An update sets the stamp to 0 whatever the record says, whereas an add takes over
            // the record's value.
            b->live = 0;
        }
    }

    void delete_bridge(const Mac &ea)
    {
        expect_rc("brc_delete", via->fn.brc_delete(via, ea.data()),
                  s.bridge(ea.data()) ? 0 : ZUTE_ERROR);
        // Connections that named this bridge entry stay, but lose their link.
        forget_bridges([&](const ShadowBridge &b) { return b.ea == ea; });
    }

    void register_dev(struct net_device *d)
    {
        const int want = s.device(d) ? ZUTE_ERROR : 0;
        expect_rc("dev_register", via->fn.dev_register(via, d, 0), want);
        if (want == 0)
            s.devices.push_back(ShadowDevice{d, {}});
    }

    // Unregistering removes the device's bridge and connection entries and,
    // with its record, its row of the VLAN map.
    void unregister_dev(struct net_device *d)
    {
        // There is no result to compare here; a wrong removal shows up at the next check_tables().
        via->fn.dev_unregister(via, d);
        forget_bridges([&](const ShadowBridge &b) { return b.txifp == d; });
        std::erase_if(s.conns, [&](const ShadowConn &c) { return c.rec.txif == d; });
        // Bridge and connection entries that name the device go even if it was not registered. The
        // VLAN map row is cleared only for a registered device.
        if (!s.device(d))
            return;
        std::erase_if(s.devices, [&](const ShadowDevice &r) { return r.dev == d; });
        if (d->ifindex >= 0 && d->ifindex < VOK_VLAN_MAP_DIM)
            for (struct net_device *&cell : s.vlan_map[d->ifindex])
                cell = nullptr;
    }

    void vlan_add(struct net_device *d, uint16_t vid, struct net_device *vdev)
    {
        ShadowDevice *r = s.device(d);
        // The order of the tests decides the code: a bad id or a null device gives ZUTE_ERROR even
        // when the device is also unregistered, which alone would give ZUTE_NOTFOUND.
        const int want = vid > VOK_VLAN_ID_MAX || !vdev ? ZUTE_ERROR : !r ? ZUTE_NOTFOUND : 0;
        expect_rc("dev_vlan_add", via->fn.dev_vlan_add(via, d, vid, vdev), want);
        if (want != 0)
            return;
        // A slot is free when its device is null. The first free one is used, and the same id may
        // take several. With no free slot nothing is stored here, but the expected result stays 0
        // and the map cell below is still written.
        for (auto &slot : r->slots)
            if (!slot.second) {
                slot = {vid, vdev};
                break;
            }
        if (in_map(d, vid))
            s.vlan_map[d->ifindex][vid] = vdev;
    }

    void vlan_delete(struct net_device *d, uint16_t vid)
    {
        ShadowDevice *r = s.device(d);
        int want = vid > VOK_VLAN_ID_MAX ? ZUTE_ERROR : !r ? ZUTE_NOTFOUND : 0;
        if (want == 0) {
            // The map cell is emptied before the slots are searched, so it is gone even when no
            // slot matches and the result is ZUTE_NOTFOUND.
            if (in_map(d, vid))
                s.vlan_map[d->ifindex][vid] = nullptr;
            want = ZUTE_NOTFOUND;
            // One call frees one slot. An id added twice therefore needs two deletes that return
            // 0, although the map cell is empty after the first; a third returns ZUTE_NOTFOUND.
            for (auto &slot : r->slots)
                if (slot.second && slot.first == vid) {
                    slot = {0, nullptr};
                    want = 0;
                    break;
                }
        }
        expect_rc("dev_vlan_delete", via->fn.dev_vlan_delete(via, d, vid), want);
    }

    // Keeps engine and shadow in step on which operations are active. Nothing is compared here;
    // check_registration() later asks the engine about the same addresses.
    void register_ops(Registered which)
    {
        switch (which) {
        case Registered::none:
            via->fn.pppox_ops_unregister(via);
            break;
        case Registered::fake:
            via->fn.pppox_ops_register(via, &fake.ops);
            break;
        case Registered::fake_without_members:
            via->fn.pppox_ops_register(via, &fake.empty_ops);
            break;
        case Registered::l2tp:
            via->fn.pppox_ops_register(via, &vok_l2tp_ops);
            break;
        }
        s.ops = which;
    }

    FakeSession *new_session(const FakeSession &t)
    {
        // The stored copy is what an entry gets bound to, so the caller's session may be a local
        // variable.
        sessions.push_back(t);
        return &sessions.back();
    }

    // pppox_assoc for an outside module's tunnel object (types other than
    // L2TP, whose information is always the entry's own record).
    void pppox_assoc(uint32_t type, FakeSession *info, const vok_conn_tuple_t &t)
    {
        ShadowConn *c = s.conn(t);
        expect_rc("pppox_assoc", via->fn.pppox_assoc(via, type, info, &t), c ? 0 : ZUTE_ERROR);
        if (c) {
            c->pppox_type = type;
            c->info = info;
            // The entry now points at an outside object, so the comparison must use the stored
            // pointer and no longer the address of the entry's own session record.
            c->info_own = false;
        }
    }

    void disassoc(FakeSession *info)
    {
        // The count is taken before the call so that check_log() sees just the lines this call
        // adds.
        const size_t lines = klog_line_count();
        expect_rc("_vok_pppox_disassoc_tunnel", via->fn._vok_pppox_disassoc_tunnel(via, info),
                  info ? 0 : ZUTE_ERROR);
        std::vector<std::string> log;
        if (!info)
            log.push_back("_vok_pppox_disassoc_tunnel: exit: *** Error *** invalid context pointer");
        check_log(lines, log);
        // Only the pointer is cleared; the tunnel type stays. Entries that use their own session
        // record are passed over, since an outside object cannot be what they point at.
        for (ShadowConn &c : s.conns)
            if (!c.info_own && c.info == info)
                c.info = nullptr;
    }

    const struct rtable *add_route(uint32_t daddr, struct net_device *d, const uint8_t *neigh,
                                   uint32_t src, unsigned hoplimit)
    {
        const struct rtable *rt = route_add(daddr, d, neigh, src, hoplimit);
        if (!rt)
            return nullptr;
        routes.by_daddr[daddr] = rt;
        // The identification number is copied, so the model counts from the same start as the
        // engine but independently of it.
        s.route_ident[rt] = rt->ip_ident;
        return rt;
    }

    // ---- frame steps --------------------------------------------------------

    // `forward` on a received frame.
    void forward(const RxInput &in, Driver mode)
    {
        Expect x;
        // The model has to run first: it needs the tables as they were before the frame, and it
        // advances the shadow to what the engine should produce.
        model_forward(s, routes, x, in);
        struct sk_buff *skb = rx_buffer(in);
        // Built after the receive buffer and directly before the call, so that its snapshots cover
        // the engine's work and not the harness's own.
        Step step(*this, mode);
        arm_classifier(skb, 0);
        // Saved now because the packet may be gone after the call. finish() compares the address
        // only for a refused frame, which is still the harness's.
        const unsigned char *data = skb->data;
        const int rc = via->fn.forward(via, skb, in.rxdev);
        step.finish("forward", x, rc, skb, data, in.frame);
        check_classifier_args();
    }

    // vok_pppoe_xmit, vok_l2tp_xmit or vok_pptp_xmit called directly for
    // the connection `c` (null: an entry that is missing).
    void tunnel_xmit(uint32_t type, const vok_conn_tuple_t *t, const RxInput &in, Driver mode)
    {
        ShadowConn *c = t ? s.conn(*t) : nullptr;
        vok_ipc_t *e = t ? via->fn.ipc_lkup(via, t->sip, t->dip, t->proto, t->sp, t->dp) : nullptr;
        // Compares presence only: either both sides know the entry or neither does. Both may be
        // null, which tests the call with a missing entry.
        if (!c != !e)
            fail("the connection table and the shadow disagree on an entry");
        Expect x;
        model_tunnel_xmit(s, routes, x, c, type, in.frame, in.headroom);
        struct sk_buff *skb = rx_buffer(in);
        Step step(*this, mode);
        // Indexed by the tunnel type, so `type` must be 0, 1 or 2. The tunnel target turns its
        // unknown type 3 into VOK_PPPOX_PPTP before it comes here.
        static int (*const xmit[3])(vok_t *, struct sk_buff **,
                                    vok_ipc_t *) = {vok_pppoe_xmit, vok_l2tp_xmit, vok_pptp_xmit};
        // The engine may store another packet in this pointer. `skb` keeps the original address,
        // so a refusal that exchanged the packet can be told.
        struct sk_buff *ref = skb;
        const unsigned char *data = skb->data;
        const int rc = xmit[type](via, &ref, e);
        if (rc == ZUTE_ERROR && ref != skb)
            fail("a refused frame was replaced");
        step.finish(tunnel_names(type).name, x, rc, skb, data, in.frame);
    }

    // vok_pptp_rcv_classify on a received frame.
    void pptp_classify(const RxInput &in)
    {
        const PptpClassify want = model_pptp_classify(s, in.frame);
        struct sk_buff *skb = rx_buffer(in);
        // A marker that shows whether the cell was written: if the model expects no write, the
        // marker must still be there afterwards.
        const uint32_t untouched = 0xdeadbeef;
        uint32_t cell = untouched;
        arm_classifier(skb, want.shown_from);
        const unsigned char *data = skb->data;
        const auto hits = counters();
        const int rc = vok_pptp_rcv_classify(via, skb, &cell);
        if (rc != want.rc)
            fail("vok_pptp_rcv_classify returned %d, the model says %d", rc, want.rc);
        if (cell != want.cell.value_or(untouched))
            fail("vok_pptp_rcv_classify left %u in the cell, the model says %u", cell,
                 want.cell.value_or(untouched));
        // The count is compared only while the module's own operations are registered, as the fake
        // classifier is reachable through those alone.
        if (s.ops == Registered::fake && fake.classify_calls != (want.shown ? 1u : 0u))
            fail("the classifier was called %u times, the model says %d", fake.classify_calls,
                 want.shown ? 1 : 0);
        check_classifier_args();
        if (skb->data != data || !unchanged(skb, in.frame))
            fail("classification changed the frame");
        // An empty Expect means no counter may move: classification by itself counts nothing.
        check_counters(hits, Expect{});
        // Classifying does not consume the packet, so the harness frees it, after the comparisons
        // that still read it.
        kfree_skb(skb);
    }

    // vok_l2tp_assoc_tunnel on an outgoing packet whose outer IPv4 header
    // is at `nh`.
    void assoc(const Bytes &packet, size_t nh, struct net_device *out_dev)
    {
        const Assoc a = model_assoc(s, packet, nh, out_dev);
        struct sk_buff *skb = skb_alloc_rx(packet.data(), static_cast<unsigned>(packet.size()), 0);
        if (!skb)
            fail("no packet buffer");
        skb->network_header = skb->data + nh;
        skb->dev = out_dev;
        // The candidates are positions in `s.conns`, so no connection may be added or removed
        // until bind_winner() has used them.
        std::vector<ShadowConn> before;
        for (size_t i : a.candidates)
            before.push_back(s.conns[i]);
        const size_t lines = klog_line_count();
        const int rc = vok_l2tp_assoc_tunnel(via, skb);
        if (rc != a.rc)
            fail("vok_l2tp_assoc_tunnel returned %d, the model says %d", rc, a.rc);
        if (!unchanged(skb, packet))
            fail("the association changed the packet");
        kfree_skb(skb);
        check_log(lines, a.log);
        bind_winner(a, before);
        check_tables();
    }

    // _vok_l2tp_bind_tunnel with a session record of the caller's making.
    void bind(const vok_l2tp_tunnel_t &rec, const vok_conn_tuple_t &t)
    {
        // Builds by hand what model_assoc() gives for a packet: each entry that carries the tuple
        // is a candidate, and with none the engine must answer ZUTE_ERROR.
        Assoc a;
        a.rc = 0;
        a.rec = rec;
        a.tuple = t;
        std::vector<ShadowConn> before;
        for (size_t i = 0; i < s.conns.size(); i++)
            if (carries(s.conns[i], t)) {
                a.candidates.push_back(i);
                before.push_back(s.conns[i]);
            }
        expect_rc("_vok_l2tp_bind_tunnel", _vok_l2tp_bind_tunnel(via, VOK_PPPOX_L2TP, &rec, &t),
                  a.candidates.empty() ? ZUTE_ERROR : 0);
        bind_winner(a, before);
        check_tables();
    }

    // ---- comparing the two ---------------------------------------------------

    void check_tables()
    {
        // An equal count, together with each shadow entry being found below, shows that the engine
        // holds no extra connection. Asking through each instance shows that they share one table.
        for (vok_t *i : {vi, vi2_, kvih})
            if (i->fn.ipc_count(i) != static_cast<int>(s.conns.size()))
                fail("ipc_count of %s is %d, the model holds %zu entries", i->name,
                     i->fn.ipc_count(i), s.conns.size());
        for (const ShadowConn &c : s.conns) {
            const vok_ipc_t *e = vi->fn.ipc_lkup(vi, c.rec.sip, c.rec.dip, c.rec.proto, c.rec.sp,
                                                 c.rec.dp);
            if (!e)
                fail("a connection entry the model holds is missing");
            if (e->live != c.live)
                fail("an entry's live is %u, the model says %u", e->live, c.live);
            if (e->tolan != c.tolan || e->towan != c.towan)
                fail("an entry's ToLAN/ToWAN are %d/%d, the model says %d/%d", e->tolan, e->towan,
                     c.tolan, c.towan);
            if (e->pppox_type != c.pppox_type)
                fail("an entry's pppox_type is %u, the model says %u", e->pppox_type, c.pppox_type);
            // The own session record lies inside the engine's entry, so its address has to be
            // taken from there; the shadow can only say that it is the one in use.
            const void *info = c.info_own ? &e->l2tp_tunnel : c.info;
            if (e->pppox_info != info)
                fail("an entry's pppox_info is not what the model says");
            if (c.info_own && !same_record(e->l2tp_tunnel, c.tunnel))
                fail("an entry's L2TP session record is not the one learnt: %s",
                     record_diff(e->l2tp_tunnel, c.tunnel).c_str());
            // Links are compared by address with what the engine's own lookup gives, so a link to
            // a removed bridge entry is noticed as well.
            const vok_brc_t *b = c.brcp ? vi->fn.brc_lkup(vi, c.brcp->data()) : nullptr;
            if (e->brcp != b)
                fail("an entry's brcp does not name the bridge entry the model says");
            // No frame step or binding may alter these fields, so they are held to the record as
            // it was added.
            if (e->action != c.rec.action || e->nat_ip != c.rec.nat_ip ||
                e->nat_port != c.rec.nat_port || e->txif != c.rec.txif || e->vid != c.rec.vid ||
                e->pppox_valid != c.rec.pppox_valid || memcmp(e->dhost, c.rec.dhost, 6) ||
                memcmp(e->shost, c.rec.shost, 6))
                fail("an entry's translation or Ethernet fields changed");
        }
        for (const ShadowBridge &sb : s.bridges) {
            const vok_brc_t *b = vi->fn.brc_lkup(vi, sb.ea.data());
            if (!b)
                fail("a bridge entry the model holds is missing");
            if (b->live != sb.live || b->vid != sb.vid || b->txifp != sb.txifp ||
                b->action != sb.action)
                fail("a bridge entry differs from the model: live %u/%u vid %u/%u", b->live,
                     sb.live, b->vid, sb.vid);
        }
        for (struct net_device *d : vlans_) {
            const vlan_dev_stats &got = vlan_dev_info(d)->stats;
            // A device that has carried no traffic may have no element yet; the lookup then
            // creates one with zero counts, which is the right expectation.
            const vlan_dev_stats want = s.vlan_stats[d];
            if (memcmp(&got, &want, sizeof got) != 0)
                fail("VLAN device %s counts rx %u/%u tx %u/%u, the model says rx %u/%u tx %u/%u",
                     d->name, got.rx_packets, got.rx_bytes, got.tx_packets, got.tx_bytes,
                     want.rx_packets, want.rx_bytes, want.tx_packets, want.tx_bytes);
        }
        check_registration();
    }

private:
    osl_t *osh_ = nullptr, *osh2_ = nullptr;
    vok_t *vi2_ = nullptr;
    std::vector<struct net_device *> vlans_;

    static bool in_map(const struct net_device *d, uint16_t vid)
    {
        // Both numbers index the map, so both need the bound. An id outside it lives in the
        // device's slots alone.
        return d->ifindex >= 0 && d->ifindex < VOK_VLAN_MAP_DIM && vid < VOK_VLAN_MAP_DIM;
    }

    template <class Gone> void forget_bridges(Gone gone)
    {
        // The links are cleared while the bridge entries still exist, because the address to look
        // for is read from them. Erasing first would leave connections that name a missing entry.
        for (const ShadowBridge &b : s.bridges)
            if (gone(b))
                for (ShadowConn &c : s.conns)
                    if (c.brcp == b.ea)
                        c.brcp.reset();
        std::erase_if(s.bridges, gone);
    }

    struct sk_buff *rx_buffer(const RxInput &in)
    {
        struct sk_buff *skb = skb_alloc_rx_headroom(
            in.frame.data(), static_cast<unsigned>(in.frame.size()), in.headroom, 0);
        if (!skb)
            fail("no receive buffer");
        if (in.skip)
            skb->flags |= SKB_FLAG_SKIP_VOK;
        return skb;
    }

    // Call before each step that can reach the classifier. It is to be shown the packet from byte
    // `from` on: for a 60-byte frame and 14 that is 46 bytes with the cell preset to 14. `from`
    // must not exceed the packet's length, or the subtraction would wrap.
    void arm_classifier(const struct sk_buff *skb, size_t from)
    {
        fake.classify_calls = 0;
        fake.classify_args_ok = true;
        fake.expect_frame = skb->data + from;
        fake.expect_len = static_cast<uint32_t>(skb->len - from);
        fake.expect_cell = static_cast<uint32_t>(from);
    }

    void check_classifier_args()
    {
        // Also passes when the classifier was not called at all; whether it had to be called is a
        // separate check.
        if (!fake.classify_args_ok)
            fail("the classifier was not shown the frame, its length and the preset cell");
    }

    void release_kept()
    {
        for (struct sk_buff *k : capture.kept)
            kfree_skb(k);
        // Emptying the list keeps a later call, such as the destructor's, from freeing the same
        // packets twice.
        capture.kept.clear();
    }

    static bool unchanged(const struct sk_buff *skb, const Bytes &before)
    {
        // The length is compared first so that memcmp() stays inside both buffers, and the empty
        // case is split off because an empty vector may give a null pointer.
        return skb->len == before.size() &&
               (before.empty() || memcmp(skb->data, before.data(), before.size()) == 0);
    }

    static std::array<uint32_t, VOK_HIT_COUNTERS> counters()
    {
        std::array<uint32_t, VOK_HIT_COUNTERS> c;
        memcpy(c.data(), vok_hit_cnt, sizeof vok_hit_cnt);
        return c;
    }

    static void check_counters(const std::array<uint32_t, VOK_HIT_COUNTERS> &before, const Expect &x)
    {
        for (unsigned i = 0; i < VOK_HIT_COUNTERS; i++) {
            // Taken in 64 bits with sign, so a counter that went down shows as a small negative
            // number instead of a huge positive one.
            const int64_t d = int64_t{vok_hit_cnt[i]} - before[i];
            if (d != x.hits[i])
                fail("forwarding counter %u moved by %lld, the model says %lld", i,
                     static_cast<long long>(d), static_cast<long long>(x.hits[i]));
        }
    }

    static void check_log(size_t from, const std::vector<std::string> &want)
    {
        const size_t n = klog_line_count() - from;
        // Runs to the longer of the two lists, so a missing line fails as surely as a surplus one.
        // With one line expected and two logged, the second round reports the extra line against
        // "(none)".
        for (size_t i = 0; i < n || i < want.size(); i++) {
            const char *got = i < n ? klog_line(from + i) : nullptr;
            if (i >= want.size() || !got || want[i] != got)
                fail("log line %zu is \"%s\", the model says \"%s\"", i, got ? got : "(none)",
                     i < want.size() ? want[i].c_str() : "(none)");
        }
    }

    // What the engine did in one frame step, held against the model's Expect.
    class Step {
    public:
        // Takes the state just before the engine is called; finish() works on the differences.
        // Nothing that counts, logs or allocates should come between the two apart from the call
        // under test.
        Step(Harness &h, Driver mode) : h_(h)
        {
            capture.mode = mode;
            capture.seen.clear();
            fake.validate_calls = fake.encap_calls = 0;
            hits_ = counters();
            lines_ = klog_line_count();
            allocs_ = osl_alloc_calls();
            freed_ = osl_pktfree_count();
        }

        // `skb` held `in` at `data` before the call.
        void finish(const char *what, const Expect &x, int rc, struct sk_buff *skb,
                    const unsigned char *data, const Bytes &in)
        {
            // Printed before any comparison, so a step that is about to fail is traced too.
            trace(what, x, rc);
            if (rc != x.rc)
                fail("%s returned %d, the model says %d", what, rc, x.rc);
            check_counters(hits_, x);
            check_log(lines_, x.log);
            // A refusal leaves the packet with the caller, so here it may be read and must be
            // freed. After any other result the engine has taken it, and `skb` must not be
            // touched.
            if (rc == ZUTE_ERROR) {
                if (skb->data != data || !unchanged(skb, in))
                    fail("%s refused a frame and changed it", what);
                if (!capture.seen.empty())
                    fail("%s refused a frame and also sent it", what);
                kfree_skb(skb);
            }
            if (x.sent) {
                // Exactly one frame: a second transmission is as wrong as none.
                if (capture.seen.size() != 1)
                    fail("%s gave %zu frames to drivers, the model says one", what,
                         capture.seen.size());
                const Seen &got = capture.seen[0];
                if (got.bytes != x.sent->bytes)
                    fail("%s sent a frame that differs from the model's at bytes %s\n"
                         "  sent   %s\n  model  %s",
                         what, differences(got.bytes, x.sent->bytes).c_str(),
                         hex(got.bytes).c_str(), hex(x.sent->bytes).c_str());
                if (got.dev != x.sent->dev || got.skb_dev != x.sent->dev)
                    fail("%s sent the frame on another device than the model says", what);
                if (got.prio != x.sent->prio)
                    fail("%s sent with priority %u, the model says %u", what, got.prio, x.sent->prio);
                if (!got.mac_at_data)
                    fail("%s sent a frame whose MAC header is not at its data", what);
            } else if (!capture.seen.empty()) {
                fail("%s gave a frame to a driver, the model says none", what);
            }
            // One release is expected for a sent frame unless the driver keeps it, and one for a
            // discarded frame. A frame sent to a freeing or busy driver gives 1, one sent to a
            // keeping driver 0.
            const size_t released = (x.sent && capture.mode != Driver::keep_it ? 1 : 0) +
                                    (x.discarded ? 1 : 0);
            if (osl_pktfree_count() - freed_ != released)
                fail("%s released %zu packets through the OS layer, the model says %zu", what,
                     osl_pktfree_count() - freed_, released);
            if (osl_alloc_calls() != allocs_)
                fail("%s allocated memory", what);
            check_handoff(what, x);
            // Must come after the release count and before the live count: kept packets are still
            // alive, and what remains without them has no owner.
            h_.release_kept();
            if (skb_live_count() != 0)
                fail("%s left a packet without owner", what);
            h_.check_tables();
        }

    private:
        // VOK_FUZZ_TRACE=1 in the environment: one line per frame step on
        // standard error, to see how far an input gets.
        static void trace(const char *what, const Expect &x, int rc)
        {
            // Looked up once per process. The test is whether the variable exists, so setting it
            // to 0 turns the trace on as well.
            static const bool on = getenv("VOK_FUZZ_TRACE") != nullptr;
            if (!on)
                return;
            fprintf(stderr, "trace: %s rc %d (model %d), counters", what, rc, x.rc);
            for (unsigned i = 0; i < VOK_HIT_COUNTERS; i++)
                if (x.hits[i])
                    fprintf(stderr, " %u+%lld", i, static_cast<long long>(x.hits[i]));
            if (x.sent)
                fprintf(stderr, ", sends %zu bytes %s", x.sent->bytes.size(),
                        hex(x.sent->bytes, 2048).c_str());
            if (x.discarded)
                fprintf(stderr, ", discards");
            fputc('\n', stderr);
        }

        static void check_handoff(const char *what, const Expect &x)
        {
            if (fake.validate_calls != (x.validate_called ? 1u : 0u))
                fail("%s called the module's validate %u times, the model says %d", what,
                     fake.validate_calls, x.validate_called ? 1 : 0);
            if (fake.encap_calls != (x.encap_called ? 1u : 0u))
                fail("%s called the module's encapsulate %u times, the model says %d", what,
                     fake.encap_calls, x.encap_called ? 1 : 0);
            // Compares the three members by name, so padding bytes in the structure cannot cause a
            // false difference.
            auto same_xi = [](const vok_pppox_xmit_info &a, const vok_pppox_xmit_info &b) {
                return a.ether_type == b.ether_type && a.l2_hdr_len == b.l2_hdr_len &&
                       a.prio == b.prio;
            };
            if (x.validate_called &&
                (fake.at_validate != x.at_validate || !same_xi(fake.xi_validate, x.xi)))
                fail("%s showed validate another frame or transmit information than the model", what);
            if (x.encap_called && fake.at_encap != x.at_encap)
                fail("%s showed encapsulate a frame that differs from the model's translated "
                     "frame at bytes %s\n  shown  %s\n  model  %s",
                     what, differences(fake.at_encap, x.at_encap).c_str(),
                     hex(fake.at_encap).c_str(), hex(x.at_encap).c_str());
            // Both operations are held to the same expected values, so the engine may not alter
            // the transmit information between the two calls.
            if (x.encap_called && !same_xi(fake.xi_encap, x.xi))
                fail("%s gave encapsulate other transmit information than validate", what);
        }

        Harness &h_;
        std::array<uint32_t, VOK_HIT_COUNTERS> hits_{};
        size_t lines_ = 0, allocs_ = 0, freed_ = 0;
    };

    static bool same_record(const vok_l2tp_tunnel_t &a, const vok_l2tp_tunnel_t &b)
    {
        return record_diff(a, b).empty();
    }

    // Names the members that differ, separated by commas, such as "prio, tos"; an empty string
    // means the records are equal. Members are compared one by one so that padding does not
    // matter. A new member of the record has to be added here to be checked.
    static std::string record_diff(const vok_l2tp_tunnel_t &a, const vok_l2tp_tunnel_t &b)
    {
        std::string d;
        auto field = [&](const char *name, bool same) {
            if (!same)
                d += std::string(d.empty() ? "" : ", ") + name;
        };
        field("dev", a.dev == b.dev);
        field("saddr", a.saddr == b.saddr);
        field("daddr", a.daddr == b.daddr);
        field("sport", a.sport == b.sport);
        field("dport", a.dport == b.dport);
        field("proto", a.proto == b.proto);
        field("prio", a.prio == b.prio);
        field("tos", a.tos == b.tos);
        field("l2tp_flags", a.l2tp_flags == b.l2tp_flags);
        field("tunnel_id", a.tunnel_id == b.tunnel_id);
        field("session_id", a.session_id == b.session_id);
        field("l2tp_hdr_len", a.l2tp_hdr_len == b.l2tp_hdr_len);
        // The whole array is compared, including bytes beyond `ppp_hdr_len`.
        field("ppp_hdr", memcmp(a.ppp_hdr, b.ppp_hdr, sizeof a.ppp_hdr) == 0);
        field("ppp_hdr_len", a.ppp_hdr_len == b.ppp_hdr_len);
        return d;
    }

    // The engine binds one of the entries that carry the packet (the first
    // in its own table order): find which, and hold it to the model.
    void bind_winner(const Assoc &a, const std::vector<ShadowConn> &before)
    {
        if (a.rc != 0 || a.candidates.empty())
            return;
        // `changed` is the candidate the call altered, `already` one that held this very session
        // before and after. Both are positions in the candidate list, not in the connection table.
        std::optional<size_t> changed, already;
        for (size_t k = 0; k < a.candidates.size(); k++) {
            const ShadowConn &c = before[k];
            const vok_ipc_t *e = vi->fn.ipc_lkup(vi, c.rec.sip, c.rec.dip, c.rec.proto, c.rec.sp,
                                                 c.rec.dp);
            const bool bound_now = e->pppox_info == &e->l2tp_tunnel &&
                                   e->pppox_type == VOK_PPPOX_L2TP &&
                                   same_record(e->l2tp_tunnel, a.rec);
            const bool was = c.holds_l2tp_session() && same_record(c.tunnel, a.rec);
            // An entry counts as altered if its pointer or its type differs from before, if its
            // own record has other contents, or if it went from an outside object to its own
            // record.
            const bool moved = e->pppox_info != (c.info_own ? &e->l2tp_tunnel : c.info) ||
                               e->pppox_type != c.pppox_type ||
                               (c.info_own && !same_record(e->l2tp_tunnel, c.tunnel)) ||
                               (!c.info_own && bound_now);
            if (moved) {
                if (changed)
                    fail("the association bound more than one entry");
                // A candidate that was touched must end up fully bound: pointer, type and each
                // member of the record.
                if (!bound_now)
                    fail("the association changed an entry without binding it: %s",
                         record_diff(e->l2tp_tunnel, a.rec).c_str());
                changed = k;
            } else if (bound_now && was) {
                // Binding the same session again leaves no visible change, so an entry that
                // already held it is accepted as the winner when nothing else moved.
                already = k;
            }
        }
        const std::optional<size_t> winner = changed ? changed : already;
        if (!winner)
            fail("the association bound no entry, the model says one of %zu", a.candidates.size());
        // The shadow follows the engine's choice. The winner is translated back to a table
        // position: with candidates 2 and 5, winner 1 is `s.conns[5]`.
        assoc_bind(s, s.conns[a.candidates[*winner]], a.rec);
    }

    void check_registration()
    {
        // Asks through the first client's instance although the registration may have gone through
        // another, which also shows that the instances share it. With nothing registered, the
        // question is put with a null pointer and must also be answered with 1.
        vok_fn_t &fn = vi->fn;
        bool ok = false;
        switch (s.ops) {
        case Registered::none:
            ok = fn.pppox_ops_registered(vi, nullptr) == 1;
            break;
        case Registered::fake:
            ok = fn.pppox_ops_registered(vi, &fake.ops) == 1;
            break;
        case Registered::fake_without_members:
            ok = fn.pppox_ops_registered(vi, &fake.empty_ops) == 1;
            break;
        case Registered::l2tp:
            ok = fn.pppox_ops_registered(vi, &vok_l2tp_ops) == 1;
            break;
        }
        if (!ok)
            fail("the registered tunnel operations are not the ones the model says");
    }
};

} // namespace vok::fuzz
