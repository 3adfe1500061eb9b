// Registration of tunnel operations, the two classification entry points
// and the binding of entries to tunnels by tuple.
#include <gtest/gtest.h>

#include "pppox/tunnel_ops.hpp"
#include "support/tunnel_rig.hpp"

namespace vok::test {
namespace {

// A classifier that reports what it was given.
struct SeenByClassifier {
    // Tests set this to null beforehand and read null afterwards as proof that the classifier was
    // not called.
    static inline const uint8_t *frame = nullptr;
    static inline uint32_t len = 0;
    static inline uint32_t cell_on_entry = 0;

    // The cell is saved before it is overwritten. 99 and 7 are values that a caller would not
    // produce itself, so finding them shows that both the cell and the answer are passed through.
    static int classify(const uint8_t *f, uint32_t n, uint32_t *offset)
    {
        frame = f;
        len = n;
        cell_on_entry = *offset;
        *offset = 99;
        return 7;
    }
};

// Has a classifier and nothing else, so it serves the receive side only.
vok_pppox_ops ops_a = {SeenByClassifier::classify, nullptr, nullptr, nullptr};
// Registered but empty, which is a different case from having nothing registered.
vok_pppox_ops ops_b = {nullptr, nullptr, nullptr, nullptr};

using TunnelOps = TunnelRig;

TEST_F(TunnelOps, registration_replaces_ignores_null_and_is_shared_by_every_instance)
{
    // A second instance, to show that the registration belongs to the module and not to the
    // instance it was made through.
    vok_t *other = vok_attach_fn(osh, "eth1", nullptr, nullptr, nullptr);
    ASSERT_NE(other, nullptr);
    vok_fn_t &fn = client->fn;
    // Asking about null is answered with 1 as long as nothing is registered.
    EXPECT_EQ(fn.pppox_ops_registered(client, nullptr), 1);
    EXPECT_EQ(fn.pppox_ops_register(client, &ops_a), 0);
    EXPECT_EQ(other->fn.pppox_ops_registered(other, &ops_a), 1);
    EXPECT_EQ(kernel()->fn.pppox_ops_registered(kernel(), &ops_a), 1);
    EXPECT_EQ(fn.pppox_ops_register(client, nullptr), 0);
    EXPECT_EQ(fn.pppox_ops_registered(client, &ops_a), 1) << "a null record is ignored";
    // Made through the other instance, it still displaces ops_a for the first: there is one slot,
    // and the last registration holds it.
    EXPECT_EQ(other->fn.pppox_ops_register(other, &ops_b), 0);
    EXPECT_EQ(fn.pppox_ops_registered(client, &ops_a), 0);
    EXPECT_EQ(fn.pppox_ops_registered(client, &ops_b), 1);
    EXPECT_EQ(fn.pppox_ops_unregister(client), 0);
    EXPECT_EQ(fn.pppox_ops_registered(client, nullptr), 1);
    EXPECT_EQ(fn.pppox_ops_unregister(client), 0) << "unregistering nothing is fine";
}

TEST_F(TunnelOps, generic_classification_hands_the_whole_frame_to_the_classifier)
{
    struct sk_buff *skb = rx(lan_frame());
    // A value that no code path writes, so that finding it again proves the cell was left alone.
    uint32_t cell = 1234;
    EXPECT_EQ(vok_pppox_rcv_classify(client, skb, &cell), 0);
    EXPECT_EQ(cell, 1234u) << "nothing registered: the cell is untouched";
    client->fn.pppox_ops_register(client, &ops_b);
    EXPECT_EQ(vok_pppox_rcv_classify(client, skb, &cell), 0);
    EXPECT_EQ(cell, 1234u) << "no classifier member: the cell is untouched";

    client->fn.pppox_ops_register(client, &ops_a);
    EXPECT_EQ(vok_pppox_rcv_classify(client, skb, &cell), 7);
    EXPECT_EQ(SeenByClassifier::frame, skb->data);
    EXPECT_EQ(SeenByClassifier::len, skb->len);
    // The caller's 1234 was replaced by 0 before the classifier ran, so it starts from offset 0 of
    // the frame.
    EXPECT_EQ(SeenByClassifier::cell_on_entry, 0u);
    EXPECT_EQ(cell, 99u);

    // What the classifier could not read in place is not shown to it.
    SeenByClassifier::frame = nullptr;
    // Put back, since the call above left 99 in the cell.
    cell = 1234;
    // A data_len other than 0 says that part of the frame lies outside the linear buffer. Both
    // entry points then answer 0 without calling the classifier.
    skb->data_len = 10;
    EXPECT_EQ(vok_pppox_rcv_classify(client, skb, &cell), 0);
    EXPECT_EQ(vok_pptp_rcv_classify(client, skb, &cell), 0);
    // Restored, so that the calls below are refused for their null argument alone and the buffer
    // is consistent again when freed.
    skb->data_len = 0;
    EXPECT_EQ(vok_pppox_rcv_classify(client, nullptr, &cell), 0);
    EXPECT_EQ(vok_pppox_rcv_classify(client, skb, nullptr), 0);
    EXPECT_EQ(vok_pptp_rcv_classify(client, nullptr, &cell), 0);
    EXPECT_EQ(vok_pptp_rcv_classify(client, skb, nullptr), 0);
    // Covers all six refused calls since the cell was last set: none wrote to it.
    EXPECT_EQ(cell, 1234u);
    EXPECT_EQ(SeenByClassifier::frame, nullptr);
    kfree_skb(skb);
}

TEST_F(TunnelOps, pptp_classification_presets_the_header_length_for_ipv4_frames_only)
{
    client->fn.pppox_ops_register(client, &ops_a);
    struct Case {
        const char *name;
        std::vector<uint16_t> tags;
        uint16_t type;
        int rc;
        // Also the offset at which the classifier must start: 14 octets, or 14 + 4 = 18 with one
        // VLAN tag.
        uint32_t header_len; // 0: cell untouched
    };
    const Case cases[] = {
        {"untagged_ipv4", {}, 0x0800, 7, 14},
        {"tagged_ipv4", {0x0003}, 0x0800, 7, 18},
        {"arp", {}, 0x0806, 0, 0},
        {"tagged_arp", {0x0003}, 0x0806, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EtherSpec eth;
        eth.tags = c.tags;
        eth.type = c.type;
        struct sk_buff *skb = rx(build_frame(eth, lan_packet()));
        uint32_t cell = 1234;
        // Forgets the pointer from the previous case, which would otherwise hide that the
        // classifier was not called.
        SeenByClassifier::frame = nullptr;
        EXPECT_EQ(vok_pptp_rcv_classify(client, skb, &cell), c.rc);
        if (c.header_len) {
            // Unlike the generic entry point, this one skips the Ethernet header: pointer and
            // length both move by its size, and the cell tells the classifier how much was
            // skipped.
            EXPECT_EQ(SeenByClassifier::frame, skb->data + c.header_len);
            EXPECT_EQ(SeenByClassifier::len, skb->len - c.header_len);
            EXPECT_EQ(SeenByClassifier::cell_on_entry, c.header_len);
        } else {
            EXPECT_EQ(cell, 1234u);
            EXPECT_EQ(SeenByClassifier::frame, nullptr);
        }
        kfree_skb(skb);
    }
    // Without a classifier the header length stays in the cell.
    client->fn.pppox_ops_register(client, &ops_b);
    struct sk_buff *skb = rx(lan_frame());
    uint32_t cell = 1234;
    EXPECT_EQ(vok_pptp_rcv_classify(client, skb, &cell), 0);
    // The preset is written before the classifier is looked for, so the cell changes although the
    // answer is 0.
    EXPECT_EQ(cell, 14u);
    // Frames too short for their Ethernet header are not looked at.
    skb->len = 13;
    cell = 1234;
    EXPECT_EQ(vok_pptp_rcv_classify(client, skb, &cell), 0);
    EXPECT_EQ(cell, 1234u);
    // The true length goes back in before the buffer is freed.
    skb->len = static_cast<unsigned>(lan_frame().size());
    kfree_skb(skb);
}

TEST_F(TunnelOps, association_by_tuple_matches_the_untranslated_tuple_only)
{
    add_entry(upstream_record());
    // Never given a value, because only its address is used.
    int session;
    const vok_ipc_t r = upstream_record();
    const vok_conn_tuple_t own{r.sip, r.dip, r.sp, r.dp, r.proto};
    // The same connection as seen after translation, with nat_ip and nat_port as its source.
    const vok_conn_tuple_t translated{r.nat_ip, r.dip, r.nat_port, r.dp, r.proto};
    // Tried before the matching tuple, so that the null pointer checked next shows that a failed
    // association changes nothing.
    EXPECT_EQ(client->fn.pppox_assoc(client, VOK_PPPOX_PPTP, &session, &translated), ZUTE_ERROR);
    EXPECT_EQ(upstream()->pppox_info, nullptr);
    EXPECT_EQ(client->fn.pppox_assoc(client, VOK_PPPOX_PPTP, &session, &own), 0);
    EXPECT_EQ(upstream()->pppox_info, &session);
    EXPECT_EQ(upstream()->pppox_type, VOK_PPPOX_PPTP);
    EXPECT_EQ(upstream()->pppox_valid, 1u);
    EXPECT_EQ(client->fn.pppox_assoc(client, VOK_PPPOX_PPTP, &session, nullptr), ZUTE_ERROR);
}

TEST_F(TunnelOps, disassociation_releases_matching_entries_only)
{
    add_entry(upstream_record());
    add_entry(downstream_record());
    int session, other;
    const vok_ipc_t up = upstream_record(), down = downstream_record();
    // Each direction has an entry of its own, so each needs a tuple built from its own record.
    const vok_conn_tuple_t t1{up.sip, up.dip, up.sp, up.dp, up.proto};
    const vok_conn_tuple_t t2{down.sip, down.dip, down.sp, down.dp, down.proto};
    ASSERT_EQ(client->fn.pppox_assoc(client, VOK_PPPOX_PPPOE, &session, &t1), 0);
    ASSERT_EQ(client->fn.pppox_assoc(client, VOK_PPPOX_PPPOE, &other, &t2), 0);

    int unheld;
    // Finding no holder is not an error; the answer is 0 and both entries keep their sessions.
    EXPECT_EQ(client->fn._vok_pppox_disassoc_tunnel(client, &unheld), 0) << "held by nobody";
    EXPECT_EQ(upstream()->pppox_info, &session);
    EXPECT_EQ(client->fn._vok_pppox_disassoc_tunnel(client, &session), 0);
    EXPECT_EQ(upstream()->pppox_info, nullptr);
    // Only the pointer is cleared. Type and valid flag stay as they were, so neither tells whether
    // an entry is still bound.
    EXPECT_EQ(upstream()->pppox_type, VOK_PPPOX_PPPOE);
    EXPECT_EQ(upstream()->pppox_valid, 1u);
    EXPECT_EQ(downstream()->pppox_info, &other);
}

// Uses an instance without a connection table, which the tunnel rig would have provided.
TEST_F(LoadedModule, disassociation_reports_a_missing_pointer_or_table)
{
    int session;
    EXPECT_EQ(kvih->fn._vok_pppox_disassoc_tunnel(kvih, nullptr), ZUTE_ERROR);
    // With a valid pointer the call gets past the first check and fails on the missing table,
    // hence the second message.
    EXPECT_EQ(kvih->fn._vok_pppox_disassoc_tunnel(kvih, &session), ZUTE_ERROR);
    EXPECT_EQ(klog(), (std::vector<std::string>{
                          "_vok_pppox_disassoc_tunnel: exit: *** Error *** invalid context pointer",
                          "_vok_pppox_disassoc_tunnel: exit:  *** Error *** invalid IP cache pointer",
                      }));
}

} // namespace
} // namespace vok::test
