// The lookup indexes of the two caches against the chains they stand
// beside: on random tables built by every kind of change, a lookup through
// the index gives the entry that a walk of the tuple's (or address's) chain
// finds, and the index grows, or keeps working when it cannot.
#include <algorithm>
#include <random>
#include <set>

#include "platform/bh_guard.hpp"
#include "platform/random.h"
#include "tables/bridge_index.hpp"
#include "tables/conn_index.hpp"
#include "tables/tables_fixture.hpp"

namespace vok::test {
namespace {

// The lookup as the chains answer it: the first entry of the tuple's chain
// with all five key fields equal.
const vok_ipc_t *chain_lookup(vok_t *vi, const vok_ipc_t &k)
{
    for (const vok_ipc_t *e = vi->ipc_tbl[ipc_bucket(k.sip, k.dip, k.proto, k.sp, k.dp)]; e;
         e = e->next)
        if (e->sip == k.sip && e->dip == k.dip && e->proto == k.proto && e->sp == k.sp &&
            e->dp == k.dp)
            return e;
    return nullptr;
}

const vok_brc_t *chain_lookup(vok_t *vi, const uint8_t *ea)
{
    for (const vok_brc_t *e = vi->brc_tbl[brc_bucket(ea)]; e; e = e->next)
        if (std::memcmp(e->ea, ea, 6) == 0)
            return e;
    return nullptr;
}

template <class Entry> unsigned chain_entries(Entry *const *tbl, unsigned buckets)
{
    unsigned n = 0;
    for (unsigned b = 0; b < buckets; b++)
        for (const Entry *e = tbl[b]; e; e = e->next)
            n++;
    return n;
}

// Tuples drawn from a small universe, so that adds meet present tuples,
// removals meet absent ones, and many tuples share a chain.
class TupleUniverse {
public:
    static constexpr unsigned size = 4 * 4 * 16 * 4 * 2;

    vok_ipc_t record(unsigned i) const
    {
        vok_ipc_t e{};
        e.sip = wire32(ip4(198, 18, 0, static_cast<uint8_t>(1 + i % 4)));
        e.dip = wire32(ip4(198, 19, static_cast<uint8_t>((i / 4) % 4), 1));
        e.sp = wire16(static_cast<uint16_t>(1024 + (i / 16) % 16));
        e.dp = wire16(static_cast<uint16_t>(80 + (i / 256) % 4));
        e.proto = (i / 1024) % 2 ? proto_udp : proto_tcp;
        return e;
    }
};

class IndexTest : public TablesTest {
protected:
    // Every tuple of the universe: the index answers as the chain does,
    // and holds exactly the entries the chains hold.
    void expect_conn_index_matches_chains()
    {
        for (unsigned i = 0; i < TupleUniverse::size; i++) {
            const vok_ipc_t k = tuples.record(i);
            ASSERT_EQ(lookup(client, k), chain_lookup(client, k)) << "tuple " << i;
        }
        ASSERT_EQ(conn_index.size, chain_entries(client->ipc_tbl, VOK_IPC_BUCKETS));
        ASSERT_EQ(static_cast<int>(conn_index.size), ipc_count(client));
    }

    vok_ipc_t random_record(std::mt19937 &rng)
    {
        vok_ipc_t e = tuples.record(rng() % TupleUniverse::size);
        e.txif = rng() % 2 ? dev1 : dev2;
        e.dhost[5] = static_cast<uint8_t>(rng() % 3);
        e.sa[0] = static_cast<uint8_t>(rng() % 2);
        e.nat_ip = wire32(ip4(198, 18, 9, static_cast<uint8_t>(rng() % 4)));
        e.nat_port = wire16(static_cast<uint16_t>(rng() % 4));
        return e;
    }

    TupleUniverse tuples;
};

TEST_F(IndexTest, connection_index_answers_as_the_chains_after_every_kind_of_change)
{
    unsigned moving_checks = 0;
    std::mt19937 rng(11);
    uint32_t largest = 0;
    for (unsigned step = 0; step < 3000; step++) {
        SCOPED_TRACE(testing::Message() << "step " << step);
        // Adds and deletions fill the table first; the bulk removals then
        // thin a large one.
        const unsigned op = step < 1000 ? rng() % 80 : rng() % 100;
        if (op < 60) {
            vok_ipc_t rec = random_record(rng);
            const bool present = chain_lookup(client, rec) != nullptr;
            ASSERT_EQ(ipc_add(rng() % 2 ? client : kernel(), &rec), present ? ZUTE_ERROR : 0);
        } else if (op < 80) {
            const vok_ipc_t k = tuples.record(rng() % TupleUniverse::size);
            const bool present = chain_lookup(client, k) != nullptr;
            ASSERT_EQ(remove(client, k), present ? 0 : ZUTE_ERROR);
        } else if (op < 88) {
            // One field under a full mask: the entries of one address,
            // port or next hop.
            const vok_ipc_t key = random_record(rng);
            vok_ipc_t mask{};
            switch (rng() % 4) {
            case 0:
                mask.sip = 0xffffffffu;
                break;
            case 1:
                mask.sp = 0xffff;
                break;
            case 2:
                mask.dhost[5] = 0xff;
                break;
            default:
                mask.nat_port = 0xffff;
                break;
            }
            ASSERT_EQ(ipc_delete_multi(client, &key, &mask), ZUTE_ERROR);
        } else if (op < 95) {
            vok_ipc_t lo{}, hi{};
            const uint16_t a = static_cast<uint16_t>(1024 + rng() % 16);
            lo.sp = wire16(a);
            hi.sp = wire16(static_cast<uint16_t>(a + rng() % 4));
            if (rng() % 2)
                lo.txif = dev1;
            ASSERT_EQ(ipc_delete_range(client, &lo, &hi), ZUTE_ERROR);
        } else if (op < 97) {
            ipc_delete_dev(kernel(), rng() % 2 ? dev1 : dev2);
        }
        if (step == 2500)
            ipc_flush(kernel());
        if (conn_index.is_moving() || tunnel_index.is_moving())
            moving_checks++;
        if (step % 10 == 0 || op >= 60 || conn_index.is_moving() || tunnel_index.is_moving())
            expect_conn_index_matches_chains();
        largest = std::max(largest, conn_index.size);
    }
    EXPECT_GT(largest, index_initial_buckets) << "the run grew the index";
    EXPECT_GT(moving_checks, 5u) << "checked while the index moved into a larger array";
}

TEST_F(IndexTest, connection_index_grows_outside_every_section_and_finds_every_entry)
{
    const uint32_t initial = conn_index.buckets();
    const size_t in_bh = osl_alloc_calls_in_bh();
    std::vector<vok_ipc_t> added;
    for (unsigned i = 0; i < 5000; i++) {
        vok_ipc_t rec{};
        rec.sip = wire32(ip4(198, 18, static_cast<uint8_t>(i / 250), static_cast<uint8_t>(i)));
        rec.dip = wire32(ip4(198, 19, 0, 1));
        rec.sp = wire16(static_cast<uint16_t>(1024 + i));
        rec.dp = wire16(443);
        rec.proto = proto_tcp;
        rec.vid = static_cast<uint16_t>(i);
        ASSERT_EQ(ipc_add(client, &rec), 0);
        added.push_back(rec);
    }
    EXPECT_GE(conn_index.buckets(), 5000u);
    EXPECT_GT(conn_index.buckets(), initial);
    EXPECT_EQ(osl_alloc_calls_in_bh(), in_bh) << "the index grows outside every section";
    for (const vok_ipc_t &r : added) {
        const vok_ipc_t *e = lookup(client, r);
        ASSERT_NE(e, nullptr);
        ASSERT_EQ(e->vid, r.vid);
        ASSERT_EQ(e, chain_lookup(client, r));
    }
    for (size_t i = 0; i < added.size(); i += 2)
        ASSERT_EQ(remove(client, added[i]), 0);
    for (size_t i = 0; i < added.size(); i++)
        ASSERT_EQ(lookup(client, added[i]) != nullptr, i % 2 == 1);
    EXPECT_EQ(conn_index.size, 2500u);
}

// Nodes not yet moved into the larger array, for the bound on each step.
template <class Index> unsigned unmoved_nodes(const Index &index)
{
    unsigned n = 0;
    if (!index.is_moving())
        return 0;
    for (uint32_t b = index.moving_next; b < (1u << (32 - index.moving_shift)); b++)
        for (auto *node = index.moving[b]; node; node = node->index_next)
            n++;
    return n;
}

// A doubling moves the index over several adds, never more than a bounded
// number of nodes in one section; while it is under way every entry is
// found, removals and a refused add (no memory for its block) leave the
// index right, and the old array goes back once it is empty.
TEST_F(IndexTest, connection_index_moves_into_a_larger_array_a_bounded_part_per_add)
{
    std::vector<vok_ipc_t> added;
    unsigned moving_adds = 0, largest_step = 0;
    uint32_t id = 0;
    const auto record = [&]() {
        vok_ipc_t rec{};
        rec.sip = wire32(ip4(198, 18, static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id)));
        rec.dip = wire32(ip4(198, 19, 0, 1));
        rec.sp = wire16(static_cast<uint16_t>(1024 + id % 50000));
        rec.dp = wire16(443);
        rec.proto = proto_tcp;
        id++;
        return rec;
    };
    while (added.size() < 4200) {
        const unsigned before = unmoved_nodes(conn_index);
        const bool was_moving = conn_index.is_moving();
        vok_ipc_t rec = record();
        ASSERT_EQ(ipc_add(client, &rec), 0);
        added.push_back(rec);
        if (!was_moving || !conn_index.is_moving())
            continue;
        moving_adds++;
        largest_step = std::max(largest_step, before - unmoved_nodes(conn_index));
        if (moving_adds % 4 == 1) {
            // A removal of an entry that may not have moved yet, and an add
            // whose block cannot be obtained.
            ASSERT_EQ(remove(client, added[added.size() / 3]), 0);
            added.erase(added.begin() + static_cast<long>(added.size() / 3));
            vok_ipc_t refused = record();
            osl_fail_nth_alloc(1);
            ASSERT_EQ(ipc_add(client, &refused), ZUTE_ERROR);
            ASSERT_EQ(lookup(client, refused), nullptr);
            for (const vok_ipc_t &r : added) {
                ASSERT_EQ(lookup(client, r), chain_lookup(client, r));
                ASSERT_NE(lookup(client, r), nullptr);
            }
        }
    }
    EXPECT_GT(moving_adds, 20u);
    EXPECT_LE(largest_step, index_move_nodes);
    EXPECT_GT(largest_step, 0u);
    for (const vok_ipc_t &r : added)
        ASSERT_EQ(lookup(client, r), chain_lookup(client, r));
    EXPECT_EQ(conn_index.size, added.size());
}

// The add that would grow an index gets its entry but not the larger
// array: it is still added, every entry is found through the old index,
// and a later add grows it: for the tuple index's first own array, and
// for each of the two indexes twice for an array that replaces another.
// The tuple index keeps two buckets per entry, the tunnelled one one, so the
// tuple index grows alone at first and both grow at the same adds after.
TEST_F(IndexTest, connection_indexes_keep_working_when_growth_finds_no_memory)
{
    static_assert(ipc_index_buckets_per_entry == 2);
    unsigned next = 0;
    const auto add_until = [&](uint32_t entries) {
        while (conn_index.size < entries) {
            vok_ipc_t rec = tuples.record(next++);
            ASSERT_EQ(ipc_add(client, &rec), 0);
        }
    };
    const auto tunnelled = [&](const vok_ipc_t &r) {
        BhGuard bh;
        return ipc_lkup_tunnelled(client, {r.sip, r.dip, r.sp, r.dp, r.proto});
    };
    const auto expect_all_found = [&] {
        for (unsigned i = 0; i < next; i++) {
            ASSERT_NE(lookup(client, tuples.record(i)), nullptr) << i;
            ASSERT_EQ(tunnelled(tuples.record(i)), lookup(client, tuples.record(i))) << i;
        }
    };
    // The entry's block comes first, then the index by tuple, then the
    // index by tunnelled tuple.
    {
        SCOPED_TRACE("the tuple index's first own array");
        const uint32_t buckets = conn_index.buckets();
        ASSERT_EQ(tunnel_index.buckets(), buckets);
        add_until(buckets / 2);
        vok_ipc_t rec = tuples.record(next++);
        osl_fail_nth_alloc(2);
        ASSERT_EQ(ipc_add(client, &rec), 0);
        EXPECT_EQ(conn_index.buckets(), buckets);
        expect_all_found();
        ASSERT_EQ(remove(client, rec), 0);
        ASSERT_EQ(ipc_add(client, &rec), 0);
        EXPECT_EQ(conn_index.buckets(), 2 * buckets) << "the next add grows it";
        EXPECT_EQ(tunnel_index.buckets(), buckets);
    }
    for (int round = 0; round < 4; round++) {
        const bool tunnel_fails = round % 2 == 1;
        SCOPED_TRACE(testing::Message() << "round " << round << ", failing the "
                                        << (tunnel_fails ? "tunnelled" : "tuple") << " index");
        const uint32_t buckets = tunnel_index.buckets();
        ASSERT_EQ(conn_index.buckets(), 2 * buckets);
        add_until(buckets);
        vok_ipc_t rec = tuples.record(next++);
        osl_fail_nth_alloc(tunnel_fails ? 3 : 2);
        ASSERT_EQ(ipc_add(client, &rec), 0);
        EXPECT_EQ(conn_index.buckets(), tunnel_fails ? 4 * buckets : 2 * buckets);
        EXPECT_EQ(tunnel_index.buckets(), tunnel_fails ? buckets : 2 * buckets);
        expect_all_found();
        ASSERT_EQ(remove(client, rec), 0);
        ASSERT_EQ(ipc_add(client, &rec), 0);
        EXPECT_EQ(conn_index.buckets(), 4 * buckets) << "the next add grows the one that failed";
        EXPECT_EQ(tunnel_index.buckets(), 2 * buckets);
        expect_conn_index_matches_chains();
    }
}

// The tunnelled lookup against a walk of the chains: the first entry, bucket
// by bucket and each chain from its head, whose tuple with its source
// translated (where it translates the source and the translation is set)
// is the one asked for.  Small spaces of addresses and ports, so that an
// entry's own tuple is often another's translated one.
TEST_F(IndexTest, tunnelled_lookup_answers_as_the_walk_of_the_chains)
{
    const auto host = [](unsigned i) { return wire32(ip4(198, 18, 0, static_cast<uint8_t>(1 + i))); };
    const auto port = [](unsigned i) { return wire16(static_cast<uint16_t>(1024 + i)); };
    const auto tunnelled_of = [](const vok_ipc_t &e) {
        const bool snat = (e.action & VOK_ACT_SNAT) != 0;
        return vok_conn_tuple_t{snat && e.nat_ip ? e.nat_ip : e.sip, e.dip,
                                snat && e.nat_port ? e.nat_port : e.sp, e.dp, e.proto};
    };
    const auto walk = [&](const vok_conn_tuple_t &t) -> const vok_ipc_t * {
        for (unsigned b = 0; b < VOK_IPC_BUCKETS; b++)
            for (const vok_ipc_t *e = client->ipc_tbl[b]; e; e = e->next) {
                const vok_conn_tuple_t c = tunnelled_of(*e);
                if (c.sip == t.sip && c.dip == t.dip && c.sp == t.sp && c.dp == t.dp &&
                    c.proto == t.proto)
                    return e;
            }
        return nullptr;
    };
    std::mt19937 rng(1701);
    for (unsigned step = 0; step < 2000; step++) {
        SCOPED_TRACE(testing::Message() << "step " << step);
        vok_ipc_t rec{};
        rec.sip = host(rng() % 4);
        rec.dip = wire32(ip4(198, 19, 0, static_cast<uint8_t>(1 + rng() % 2)));
        rec.sp = port(rng() % 8);
        rec.dp = wire16(rng() % 2 ? 80 : 443);
        rec.proto = rng() % 2 ? proto_tcp : proto_udp;
        const unsigned op = rng() % 10;
        if (op < 7) {
            const uint32_t actions[] = {0, VOK_ACT_SNAT, VOK_ACT_DNAT, VOK_ACT_SNAT | VOK_ACT_DNAT};
            rec.action = actions[rng() % 4];
            rec.nat_ip = rng() % 3 ? host(rng() % 4) : 0;
            rec.nat_port = rng() % 3 ? port(rng() % 8) : 0;
            ipc_add(client, &rec);
        } else if (op < 9) {
            remove(client, rec);
        } else {
            vok_ipc_t lo{}, hi{};
            lo.sp = rec.sp;
            hi.sp = rec.sp;
            ipc_delete_range(client, &lo, &hi);
        }
        for (unsigned s = 0; s < 4; s++)
            for (unsigned p = 0; p < 8; p++)
                for (const uint16_t dp : {wire16(80), wire16(443)})
                    for (const uint8_t proto : {proto_tcp, proto_udp}) {
                        const vok_conn_tuple_t t{host(s), rec.dip, port(p), dp, proto};
                        BhGuard bh;
                        ASSERT_EQ(ipc_lkup_tunnelled(client, t), walk(t))
                            << "host " << s << " port " << p;
                    }
    }
    EXPECT_EQ(tunnel_index.size, conn_index.size);
}

TEST_F(IndexTest, bridge_index_answers_as_the_chains_after_every_kind_of_change)
{
    std::mt19937 rng(12);
    // Addresses with few distinct byte sums share the 32 chains heavily.
    const auto address = [](unsigned i) {
        return Mac{static_cast<uint8_t>(2 * (i % 3)),
                   0,
                   0,
                   static_cast<uint8_t>(i / 3 % 8),
                   static_cast<uint8_t>(i / 24 % 8),
                   static_cast<uint8_t>(i / 192)};
    };
    constexpr unsigned universe = 3 * 8 * 8 * 4;
    unsigned moving_checks = 0;
    for (unsigned step = 0; step < 3000; step++) {
        SCOPED_TRACE(testing::Message() << "step " << step);
        const Mac ea = address(rng() % universe);
        const bool present = chain_lookup(client, ea.data()) != nullptr;
        const unsigned op = rng() % 100;
        if (op < 65) {
            vok_brc_t rec = bridge(ea, rng() % 2 ? dev1 : dev2);
            ASSERT_EQ(brc_add(client, &rec), present ? ZUTE_ERROR : 0);
        } else if (op < 85) {
            ASSERT_EQ(brc_delete(client, ea.data()), present ? 0 : ZUTE_ERROR);
        } else if (op < 95) {
            vok_brc_t rec = bridge(ea, dev1, 7);
            ASSERT_EQ(brc_update(client, &rec), present ? 0 : ZUTE_ERROR);
        } else if (op < 96) {
            brc_delete_dev(kernel(), rng() % 2 ? dev1 : dev2);
        }
        if (step == 1500)
            brc_flush(kernel());
        for (unsigned i = 0; i < universe; i++) {
            const Mac a = address(i);
            ASSERT_EQ(brc_lkup(client, a.data()), chain_lookup(client, a.data())) << i;
        }
        ASSERT_EQ(bridge_index.size, chain_entries(client->brc_tbl, VOK_BRC_BUCKETS));
        moving_checks += bridge_index.is_moving();
    }
    EXPECT_GT(bridge_index.buckets(), index_initial_buckets) << "the run grew the index";
    EXPECT_GT(moving_checks, 3u) << "checked while the index moved into a larger array";
}

TEST_F(IndexTest, bridge_index_keeps_working_when_growth_finds_no_memory)
{
    const auto address = [](unsigned i) {
        return Mac{0x02, 0, 0, 0, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)};
    };
    // Entries up to the last one the initial buckets take; the next add
    // asks for a larger array.
    unsigned n = 0;
    for (; brc_index_buckets_per_entry * (n + 1) <= index_initial_buckets; n++) {
        vok_brc_t rec = bridge(address(n), dev1);
        ASSERT_EQ(brc_add(client, &rec), 0);
    }
    ASSERT_EQ(bridge_index.buckets(), index_initial_buckets);
    vok_brc_t rec = bridge(address(n++), dev1);
    osl_fail_nth_alloc(2);
    ASSERT_EQ(brc_add(client, &rec), 0);
    EXPECT_EQ(bridge_index.buckets(), index_initial_buckets);
    for (unsigned i = 0; i < n; i++)
        ASSERT_NE(brc_lkup(client, address(i).data()), nullptr) << i;
    rec = bridge(address(n++), dev1);
    ASSERT_EQ(brc_add(client, &rec), 0);
    EXPECT_EQ(bridge_index.buckets(), 2 * index_initial_buckets);
    for (unsigned i = 0; i < n; i++)
        ASSERT_EQ(brc_lkup(client, address(i).data()), chain_lookup(client, address(i).data()));
}

// The index hashes take a secret drawn at every load: flows that a sender
// has lined up in one bucket under one load's secret (here found by trying
// source ports, as a sender who knew the secret would) are spread over the
// buckets under another's, and two loads that draw from the host's random
// source get different secrets.
TEST(IndexSecret, flows_lined_up_in_one_bucket_under_one_load_are_spread_under_the_next)
{
    const auto reload = [](bool fixed, unsigned long long seed) {
        kmod_unload(&vok_module);
        kernel_model_reset();
        if (fixed)
            random_model_fix(seed);
        ASSERT_EQ(kmod_load(&vok_module), 0);
    };
    const auto bucket = [](const IpcKey &k) { return ipc_hash(k) >> 26; }; // of 64
    const auto key = [](uint16_t sport) {
        return ipc_key({wire32(ip4(198, 18, 0, 7)), wire32(ip4(198, 19, 0, 1)), wire16(sport),
                        wire16(443), proto_tcp});
    };
    kernel_model_reset();
    random_model_fix(7);
    ASSERT_EQ(kmod_load(&vok_module), 0);
    std::vector<IpcKey> crowd;
    for (uint32_t sport = 1024; sport < 65536 && crowd.size() < 32; sport++)
        if (bucket(key(static_cast<uint16_t>(sport))) == 0)
            crowd.push_back(key(static_cast<uint16_t>(sport)));
    ASSERT_EQ(crowd.size(), 32u);

    for (unsigned long long seed : {8ull, 9ull}) {
        reload(true, seed);
        std::set<uint32_t> buckets;
        for (const IpcKey &k : crowd)
            buckets.insert(bucket(k));
        EXPECT_GE(buckets.size(), 12u) << "seed " << seed;
    }

    reload(false, 0);
    const IndexSeeds first = index_seeds;
    reload(false, 0);
    EXPECT_NE(std::memcmp(&first, &index_seeds, sizeof first), 0);
    for (uint32_t m : index_seeds.conn)
        EXPECT_EQ(m & 1u, 1u) << "multipliers are odd";
    kmod_unload(&vok_module);
    kernel_model_reset();
}

} // namespace
} // namespace vok::test
