// The brcp fields of the connection cache against a model, on random
// mixes of every change to either cache: a connection's brcp names the
// bridge entry it was added with for as long as that entry lives, and is
// cleared in the section that releases the entry (delete, delete by
// device, flush); a brcp that names no entry of the bridge cache stays
// until a flush of the bridge cache.
#include <map>
#include <optional>
#include <random>

#include "platform/bh.h"
#include "tables/tables_fixture.hpp"

namespace vok::test {
namespace {

constexpr unsigned addresses = 12;
constexpr unsigned tuples = 48;

Mac address(unsigned i) { return Mac{0x02, 0x10, 0, 0, 0, static_cast<uint8_t>(i)}; }

vok_ipc_t tuple(unsigned i)
{
    Conn c;
    c.sip = ip4(198, 18, 0, static_cast<uint8_t>(1 + i % 4));
    c.sp = static_cast<uint16_t>(1024 + i / 4);
    return c.record();
}

// What a connection's brcp should be: null, the live entry of one bridge
// address (by the number of its add, so that an entry added again at the
// same address, perhaps in the same memory, is another one), or an object
// outside the cache.
struct Named {
    enum { none, entry, foreign } kind = none;
    unsigned add_number = 0;
};

class BrcpModel : public TablesTest {
protected:
    // The live bridge entries: address -> number of the add that made it.
    std::map<unsigned, unsigned> bridge_adds;
    std::map<unsigned, struct net_device *> bridge_devs;
    std::map<unsigned, Named> conns;
    unsigned adds = 0;
    vok_brc_t outside{};

    void bridge_gone(unsigned addr)
    {
        const unsigned number = bridge_adds.at(addr);
        for (auto &[t, named] : conns)
            if (named.kind == Named::entry && named.add_number == number)
                named = Named{};
        bridge_adds.erase(addr);
        bridge_devs.erase(addr);
    }

    vok_brc_t *entry_of(unsigned add_number)
    {
        for (const auto &[addr, number] : bridge_adds)
            if (number == add_number)
                return brc_lkup(client, address(addr).data());
        return nullptr;
    }

    void expect_model()
    {
        ASSERT_EQ(bh_depth(), 0);
        for (unsigned t = 0; t < tuples; t++) {
            vok_ipc_t *e = lookup(kernel(), tuple(t));
            const auto it = conns.find(t);
            ASSERT_EQ(e != nullptr, it != conns.end()) << "tuple " << t;
            if (!e)
                continue;
            const Named &n = it->second;
            const vok_brc_t *want = n.kind == Named::entry     ? entry_of(n.add_number)
                                    : n.kind == Named::foreign ? &outside
                                                               : nullptr;
            if (n.kind == Named::entry) {
                ASSERT_NE(want, nullptr) << "tuple " << t << ": the model keeps a released entry";
            }
            ASSERT_EQ(e->brcp, want) << "tuple " << t;
        }
    }
};

TEST_F(BrcpModel, connection_pointers_follow_every_change_to_either_cache)
{
    std::mt19937 rng(2611);
    for (unsigned step = 0; step < 6000; step++) {
        SCOPED_TRACE(testing::Message() << "step " << step);
        const unsigned op = rng() % 100;
        vok_t *vi = rng() % 2 ? client : kernel();
        if (op < 20) {
            const unsigned a = rng() % addresses;
            struct net_device *dev = rng() % 2 ? dev1 : dev2;
            vok_brc_t rec = bridge(address(a), dev);
            const bool present = bridge_adds.count(a) != 0;
            ASSERT_EQ(brc_add(vi, &rec), present ? ZUTE_ERROR : 0);
            if (!present) {
                bridge_adds[a] = ++adds;
                bridge_devs[a] = dev;
            }
        } else if (op < 32) {
            const unsigned a = rng() % addresses;
            const bool present = bridge_adds.count(a) != 0;
            ASSERT_EQ(brc_delete(vi, address(a).data()), present ? 0 : ZUTE_ERROR);
            if (present)
                bridge_gone(a);
        } else if (op < 35) {
            struct net_device *dev = rng() % 2 ? dev1 : dev2;
            brc_delete_dev(kernel(), dev);
            for (unsigned a = 0; a < addresses; a++)
                if (bridge_devs.count(a) && bridge_devs[a] == dev)
                    bridge_gone(a);
        } else if (op < 36) {
            brc_flush(kernel());
            for (auto &[t, named] : conns)
                named = Named{};
            bridge_adds.clear();
            bridge_devs.clear();
        } else if (op < 76) {
            const unsigned t = rng() % tuples;
            vok_ipc_t rec = tuple(t);
            Named named;
            const unsigned pick = rng() % 8;
            if (pick == 0) {
                rec.brcp = &outside;
                named.kind = Named::foreign;
            } else if (pick < 6 && !bridge_adds.empty()) {
                auto it = bridge_adds.begin();
                std::advance(it, rng() % bridge_adds.size());
                rec.brcp = brc_lkup(client, address(it->first).data());
                named = {Named::entry, it->second};
            }
            const bool present = conns.count(t) != 0;
            ASSERT_EQ(ipc_add(vi, &rec), present ? ZUTE_ERROR : 0);
            if (!present)
                conns[t] = named;
        } else if (op < 94) {
            const unsigned t = rng() % tuples;
            const bool present = conns.count(t) != 0;
            ASSERT_EQ(remove(vi, tuple(t)), present ? 0 : ZUTE_ERROR);
            conns.erase(t);
        } else if (op < 98) {
            // The connections of one source port.
            const unsigned t = rng() % tuples;
            vok_ipc_t key = tuple(t), mask{};
            mask.sp = 0xffff;
            ASSERT_EQ(ipc_delete_multi(client, &key, &mask), ZUTE_ERROR);
            for (unsigned u = 0; u < tuples; u++)
                if (tuple(u).sp == key.sp)
                    conns.erase(u);
        } else {
            ipc_flush(kernel());
            conns.clear();
        }
        ASSERT_NO_FATAL_FAILURE(expect_model());
    }
}

} // namespace
} // namespace vok::test
