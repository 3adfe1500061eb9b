// The connection agent's state machine against the real engine tables,
// with the router's paths and conntrack's answers played by the test.
//
// The router: LAN hosts behind the bridge br-lan of the twins vt-lan1 and
// vt-lan2; the WAN on VLAN 10 of wan0, served by the VLAN twin vt-wan0.10.
#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cstring>
#include <libnetfilter_conntrack/libnetfilter_conntrack.h>
#include <libnetfilter_conntrack/libnetfilter_conntrack_tcp.h>
#include <linux/neighbour.h>
#include <linux/rtnetlink.h>
#include <map>
#include <vector>

#include "live/agent.hpp"
#include "platform/netdevice.h"
#include "support/module_fixture.hpp"

namespace vok::live {
namespace {

constexpr int kLan1Twin = 11, kLan2Twin = 12, kWanVlanTwin = 14, kBridge = 20, kForeign = 30;
constexpr uint8_t kH1Mac[6] = {0x02, 0, 0, 0, 0x01, 0x02};
constexpr uint8_t kGwMac[6] = {0x02, 0, 0, 0, 0x0a, 0xfe};
constexpr uint8_t kNewGwMac[6] = {0x02, 0, 0, 0, 0x0a, 0xfd};
constexpr uint8_t kBridgeMac[6] = {0x02, 0, 0, 0, 0x01, 0x01};

uint32_t ip(const char *text)
{
    uint32_t v;
    inet_pton(AF_INET, text, &v);
    return v;
}

CtTuple tuple(const char *src, uint16_t sport, const char *dst, uint16_t dport)
{
    return {ip(src), ip(dst), htons(sport), htons(dport)};
}

// h1 (198.18.1.2) behind the masquerade on the VLAN's address 198.19.10.1,
// talking to h3 (198.19.3.2) beyond the gateway 198.19.10.254.
CtFlow masqueraded()
{
    CtFlow f;
    f.proto = 6;
    f.orig = tuple("198.18.1.2", 40000, "198.19.3.2", 5001);
    f.reply = tuple("198.19.3.2", 5001, "198.19.10.1", 61000);
    f.status = IPS_SRC_NAT_DONE | IPS_DST_NAT_DONE | IPS_ASSURED | IPS_CONFIRMED;
    f.tcp_state = TCP_CONNTRACK_ESTABLISHED;
    f.has_tcp_state = true;
    return f;
}

NeighAnswer resolved(const uint8_t mac[6], uint16_t state = NUD_REACHABLE)
{
    NeighAnswer n;
    n.found = n.has_mac = true;
    n.state = state;
    std::memcpy(n.mac, mac, 6);
    return n;
}

struct FakePaths : PathState {
    std::map<uint32_t, RouteLookup> routes;
    std::map<std::pair<int, uint32_t>, NeighAnswer> neighs;
    std::map<std::vector<uint8_t>, int> fdb; // br-lan's entries
    LinkInfo bridge;

    RouteLookup route(uint32_t dst) override
    {
        auto it = routes.find(dst);
        return it == routes.end() ? RouteLookup{true, {}} : it->second;
    }
    NeighAnswer neigh(int ifindex, uint32_t a) const override
    {
        auto it = neighs.find({ifindex, a});
        return it == neighs.end() ? NeighAnswer{} : it->second;
    }
    bool is_bridge(int ifindex) const override { return ifindex == kBridge; }
    int fdb_port(int br, const uint8_t mac[6]) const override
    {
        auto it = fdb.find(std::vector<uint8_t>(mac, mac + 6));
        return br == kBridge && it != fdb.end() ? it->second : 0;
    }
    const LinkInfo *link(int ifindex) const override
    {
        return ifindex == kBridge ? &bridge : nullptr;
    }
    std::vector<std::pair<int, uint32_t>> used; // neighbours the kernel was told are in use
    void use_neigh(int ifindex, uint32_t a) override { used.emplace_back(ifindex, a); }

    void set_route(const char *dst, int oif, const char *gw)
    {
        RouteLookup r;
        r.answer.found = true;
        r.answer.type = RTN_UNICAST;
        r.answer.oif = oif;
        r.answer.gateway = gw ? ip(gw) : 0;
        routes[ip(dst)] = r;
    }
};

struct Update {
    uint8_t proto;
    CtTuple orig;
    bool liberal;
};

struct FakeUpdates : CtUpdates {
    std::vector<Update> sent;
    void queue_update(uint8_t proto, const CtTuple &orig, uint32_t, bool liberal) override
    {
        sent.push_back({proto, orig, liberal});
    }
};

class Agent : public test::AttachedClient {
protected:
    void SetUp() override
    {
        AttachedClient::SetUp();
        tables = InstanceTables(kvih);
        lan1 = netdev_create("lan1", kLan1Mac, nullptr);
        lan2 = netdev_create("lan2", kLan2Mac, nullptr);
        wan = netdev_create("wan0", kWanMac, nullptr);
        ports[kLan1Twin] = TwinPort{kLan1Twin, "vt-lan1", lan1, kLan1Mac, 0, true};
        ports[kLan2Twin] = TwinPort{kLan2Twin, "vt-lan2", lan2, kLan2Mac, 0, true};
        ports[kWanVlanTwin] = TwinPort{kWanVlanTwin, "vt-wan0.10", wan, kWanMac, 10, true};

        paths.bridge.index = kBridge;
        paths.bridge.name = "br-lan";
        paths.bridge.has_mac = true;
        std::memcpy(paths.bridge.mac, kBridgeMac, 6);
        paths.set_route("198.19.3.2", kWanVlanTwin, "198.19.10.254");
        paths.set_route("198.18.1.2", kBridge, nullptr);
        paths.neighs[{kWanVlanTwin, ip("198.19.10.254")}] = resolved(kGwMac);
        paths.neighs[{kBridge, ip("198.18.1.2")}] = resolved(kH1Mac);
        learn_h1(lan1, kLan1Twin);

        agent = std::make_unique<ConnectionAgent>(
            tables, paths, updates,
            [this](int twin) -> const TwinPort * {
                auto it = ports.find(twin);
                return it == ports.end() ? nullptr : &it->second;
            },
            [this](const std::string &line) { log.push_back(line); });
    }

    void TearDown() override
    {
        agent->remove_all();
        EXPECT_EQ(kvih->fn.ipc_count(kvih), 0) << "entries left behind";
        kvih->fn.brc_delete(kvih, const_cast<uint8_t *>(kH1Mac));
        agent.reset();
        AttachedClient::TearDown();
        for (net_device *d : {lan1, lan2, wan})
            netdev_destroy(d);
    }

    // The bridge has h1 behind `twin`, and the bridge cache mirrors it.
    void learn_h1(net_device *dev, int twin)
    {
        paths.fdb[std::vector<uint8_t>(kH1Mac, kH1Mac + 6)] = twin;
        vok_brc_t rec{};
        std::memcpy(rec.ea, kH1Mac, 6);
        rec.txifp = dev;
        rec.action = VOK_ACT_STRIP;
        if (kvih->fn.brc_update(kvih, &rec) != 0) {
            ASSERT_EQ(kvih->fn.brc_add(kvih, &rec), 0);
        }
    }

    const vok_ipc_t *entry(const CtTuple &t) const
    {
        return kvih->fn.ipc_lkup(kvih, t.src, t.dst, 6, t.sport, t.dport);
    }
    const vok_ipc_t *orig() const { return entry(masqueraded().orig); }
    const vok_ipc_t *reply() const { return entry(masqueraded().reply); }
    bool logged(const std::string &part) const
    {
        for (const std::string &l : log)
            if (l.find(part) != std::string::npos)
                return true;
        return false;
    }

    static constexpr uint8_t kLan1Mac[6] = {0x02, 0, 0, 0, 0xa1, 0x01};
    static constexpr uint8_t kLan2Mac[6] = {0x02, 0, 0, 0, 0xa2, 0x01};
    static constexpr uint8_t kWanMac[6] = {0x02, 0, 0, 0, 0xb0, 0x01};
    net_device *lan1 = nullptr, *lan2 = nullptr, *wan = nullptr;
    std::map<int, TwinPort> ports;
    FakePaths paths;
    FakeUpdates updates;
    InstanceTables tables{nullptr};
    std::vector<std::string> log;
    std::unique_ptr<ConnectionAgent> agent;
};

TEST_F(Agent, settled_nat_through_bridge_and_vlan_is_installed_with_both_paths)
{
    CtFlow unsettled = masqueraded();
    unsettled.status &= ~IPS_ASSURED;
    agent->on_conntrack(CtEventKind::created, unsettled);
    EXPECT_EQ(orig(), nullptr);

    agent->on_conntrack(CtEventKind::updated, masqueraded());
    const vok_ipc_t *o = orig(), *r = reply();
    ASSERT_NE(o, nullptr);
    ASSERT_NE(r, nullptr);
    // Out through the VLAN: tagged with its id, to the gateway, from wan0.
    EXPECT_EQ(o->txif, wan);
    EXPECT_EQ(o->vid, 10);
    EXPECT_EQ(o->action, VOK_ACT_TAG | VOK_ACT_SNAT);
    EXPECT_EQ(0, memcmp(o->dhost, kGwMac, 6));
    EXPECT_EQ(0, memcmp(o->shost, kWanMac, 6));
    EXPECT_EQ(o->brcp, nullptr);
    // Back through the bridge: the port behind h1's entry, from the bridge's MAC.
    EXPECT_EQ(r->txif, lan1);
    EXPECT_EQ(r->vid, 0);
    EXPECT_EQ(r->action, VOK_ACT_STRIP | VOK_ACT_DNAT);
    EXPECT_EQ(0, memcmp(r->dhost, kH1Mac, 6));
    EXPECT_EQ(0, memcmp(r->shost, kBridgeMac, 6));
    EXPECT_EQ(r->brcp, kvih->fn.brc_lkup(kvih, const_cast<uint8_t *>(kH1Mac)));
    ASSERT_EQ(updates.sent.size(), 1u);
    EXPECT_TRUE(updates.sent[0].liberal);
    EXPECT_EQ(updates.sent[0].orig, masqueraded().orig);
    EXPECT_EQ(agent->installed(), 1u);
}

TEST_F(Agent, a_route_being_looked_up_holds_back_quietly_until_its_answer)
{
    paths.routes.erase(ip("198.19.3.2"));
    agent->on_conntrack(CtEventKind::updated, masqueraded());
    EXPECT_EQ(orig(), nullptr);
    EXPECT_EQ(agent->pending(), 1u);
    agent->tick();
    EXPECT_TRUE(log.empty());
    // A wait through two retries is said once.
    for (int i = 0; i < 3; ++i)
        agent->tick();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_TRUE(logged("the route to 198.19.3.2 is being looked up"));

    paths.set_route("198.19.3.2", kWanVlanTwin, "198.19.10.254");
    agent->on_route_known(ip("198.19.3.2"));
    EXPECT_NE(orig(), nullptr);
    EXPECT_EQ(agent->pending(), 0u);
}

TEST_F(Agent, unresolved_next_hops_hold_back_once_and_install_when_resolved)
{
    struct Case {
        const char *name;
        std::function<void()> unresolve, resolve;
        const char *why;
    } cases[] = {
        {"gateway neighbour",
         [this] {
             paths.neighs.erase({kWanVlanTwin, ip("198.19.10.254")});
         },
         [this] {
             paths.neighs[{kWanVlanTwin, ip("198.19.10.254")}] = resolved(kGwMac);
             agent->on_neigh_change(kWanVlanTwin, ip("198.19.10.254"));
         },
         "neighbour 198.19.10.254 on vt-wan0.10 is not resolved"},
        {"host not learnt by the bridge", [this] { paths.fdb.clear(); },
         [this] {
             paths.fdb[std::vector<uint8_t>(kH1Mac, kH1Mac + 6)] = kLan1Twin;
             agent->on_fdb_change(kH1Mac);
         },
         "the bridge has not learnt 02:00:00:00:01:02"},
        {"port down", [this] { ports[kWanVlanTwin].up = false; },
         [this] {
             ports[kWanVlanTwin].up = true;
             agent->on_paths_changed();
         },
         "the port of vt-wan0.10 is down"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        c.unresolve();
        agent->on_conntrack(CtEventKind::updated, masqueraded());
        agent->on_conntrack(CtEventKind::updated, masqueraded());
        EXPECT_EQ(orig(), nullptr);
        EXPECT_EQ(agent->pending(), 1u);
        ASSERT_EQ(log.size(), 1u) << "said once";
        EXPECT_NE(log[0].find(c.why), std::string::npos) << log[0];
        c.resolve();
        EXPECT_NE(orig(), nullptr);
        EXPECT_EQ(agent->pending(), 0u);
        agent->on_conntrack(CtEventKind::destroyed, masqueraded());
        EXPECT_EQ(orig(), nullptr);
    }
}

TEST_F(Agent, what_stays_with_the_kernel)
{
    CtFlow both = masqueraded();
    both.reply.src = ip("198.18.1.9");
    agent->on_conntrack(CtEventKind::updated, both);
    EXPECT_EQ(agent->pending(), 0u);
    EXPECT_TRUE(logged("translates both source and destination"));

    paths.set_route("198.19.3.2", kForeign, nullptr);
    agent->on_conntrack(CtEventKind::updated, masqueraded());
    EXPECT_EQ(orig(), nullptr);
    EXPECT_TRUE(logged("198.19.3.2 is reached through an interface that vok run does not own"));
}

TEST_F(Agent, a_gateway_move_reinstalls_and_an_unresolved_one_removes)
{
    agent->on_conntrack(CtEventKind::updated, masqueraded());
    ASSERT_NE(orig(), nullptr);

    // New gateway, resolved already: the entries follow at once.
    paths.set_route("198.19.3.2", kWanVlanTwin, "198.19.10.253");
    paths.neighs[{kWanVlanTwin, ip("198.19.10.253")}] = resolved(kNewGwMac);
    agent->on_route_known(ip("198.19.3.2"));
    ASSERT_NE(orig(), nullptr);
    EXPECT_EQ(0, memcmp(orig()->dhost, kNewGwMac, 6));
    EXPECT_NE(reply(), nullptr);

    // Its neighbour entry goes: back to the kernel until it is resolved again.
    paths.neighs.erase({kWanVlanTwin, ip("198.19.10.253")});
    agent->on_neigh_change(kWanVlanTwin, ip("198.19.10.253"));
    EXPECT_EQ(orig(), nullptr);
    EXPECT_EQ(reply(), nullptr);
    EXPECT_EQ(agent->pending(), 1u);
    EXPECT_TRUE(logged("back to the kernel: neighbour 198.19.10.253 on vt-wan0.10 is not resolved"));

    // A neighbour change elsewhere leaves installed connections alone.
    paths.neighs[{kWanVlanTwin, ip("198.19.10.253")}] = resolved(kNewGwMac);
    agent->on_neigh_change(kWanVlanTwin, ip("198.19.10.253"));
    const vok_ipc_t *before = orig();
    ASSERT_NE(before, nullptr);
    agent->on_neigh_change(kBridge, ip("198.18.1.77"));
    EXPECT_EQ(orig(), before);
}

// A gateway that moved back to an address it had before: the kernel's
// entry for it is stale and names the old MAC, and the kernel checks it only
// when it sends through it.
TEST_F(Agent, the_kernel_is_told_of_the_use_of_stale_neighbours_and_the_connection_follows)
{
    const auto gw = std::make_pair(kWanVlanTwin, ip("198.19.10.254"));
    paths.neighs[gw] = resolved(kGwMac, NUD_STALE);
    agent->on_conntrack(CtEventKind::updated, masqueraded());
    ASSERT_NE(orig(), nullptr) << "the kernel would send to it too";
    ASSERT_EQ(paths.used.size(), 1u);
    EXPECT_EQ(paths.used[0], gw);

    paths.neighs[gw] = resolved(kNewGwMac); // checking it, the kernel learnt the new MAC
    agent->on_neigh_change(gw.first, gw.second);
    ASSERT_NE(orig(), nullptr);
    EXPECT_EQ(0, memcmp(orig()->dhost, kNewGwMac, 6));

    // Installed, the entry goes stale as the kernel sees no use of it: it
    // stays, and the kernel is told of the use, now and while it is used.
    paths.used.clear();
    paths.neighs[gw] = resolved(kNewGwMac, NUD_STALE);
    agent->on_neigh_change(gw.first, gw.second);
    EXPECT_NE(orig(), nullptr);
    ASSERT_EQ(paths.used.size(), 1u);
    const_cast<vok_ipc_t *>(orig())->live += 3;
    agent->tick();
    EXPECT_EQ(paths.used.size(), 2u);
    // No answer: the kernel gives the neighbour up, and gets the connection.
    paths.neighs[gw].state = NUD_FAILED;
    agent->on_neigh_change(gw.first, gw.second);
    EXPECT_EQ(orig(), nullptr);
    EXPECT_EQ(agent->pending(), 1u);
}

// A flood from h1 can take the kernel's probes of h1 down with it: their
// answers are lost with the flood's frames in the port's full ring.  The
// frames that keep arriving from h1 show it is there.
TEST_F(Agent, a_neighbour_the_kernel_cannot_resolve_keeps_its_connections_while_frames_come_from_it)
{
    const auto h1 = std::make_pair(kBridge, ip("198.18.1.2"));
    const auto frames_from_h1 = [this] { const_cast<vok_ipc_t *>(orig())->live += 1; };
    const auto asked_again = [this, h1] {
        return std::count(paths.used.begin(), paths.used.end(), h1);
    };
    CtFlow idle = masqueraded(); // another connection of h1's, quiet meanwhile
    idle.orig.sport = htons(40001);
    idle.reply.dport = htons(61001);
    const auto idle_reply = [this, &idle] { return entry(idle.reply); };
    agent->on_conntrack(CtEventKind::updated, masqueraded());
    agent->on_conntrack(CtEventKind::updated, idle);
    ASSERT_NE(reply(), nullptr);
    ASSERT_NE(idle_reply(), nullptr);
    frames_from_h1();
    agent->tick();

    paths.neighs[h1].state = NUD_FAILED;
    agent->on_neigh_change(h1.first, h1.second);
    ASSERT_NE(reply(), nullptr);
    EXPECT_EQ(0, memcmp(reply()->dhost, kH1Mac, 6));
    EXPECT_EQ(reply()->txif, lan1);
    EXPECT_NE(idle_reply(), nullptr) << "h1 is there for all its connections";
    EXPECT_TRUE(logged("on the fast path while neighbour 198.18.1.2 on br-lan is not resolved"));
    EXPECT_FALSE(logged("back to the kernel"));
    const auto before = asked_again();
    frames_from_h1();
    agent->tick();
    EXPECT_GT(asked_again(), before) << "the kernel is asked to resolve it again";
    ASSERT_NE(reply(), nullptr);
    EXPECT_NE(idle_reply(), nullptr);

    // Its frames stop: it is gone as far as anyone can tell.
    agent->tick();
    EXPECT_EQ(reply(), nullptr);
    EXPECT_EQ(orig(), nullptr);
    EXPECT_EQ(idle_reply(), nullptr);
    EXPECT_EQ(agent->pending(), 2u);
    EXPECT_TRUE(logged("back to the kernel: neighbour 198.18.1.2 on br-lan is not resolved"));
    agent->on_conntrack(CtEventKind::destroyed, idle);

    // Frames toward h1 say nothing about it.
    paths.neighs[h1] = resolved(kH1Mac);
    agent->on_neigh_change(h1.first, h1.second);
    ASSERT_NE(reply(), nullptr);
    const_cast<vok_ipc_t *>(reply())->live += 1;
    agent->tick();
    paths.neighs[h1].state = NUD_FAILED;
    agent->on_neigh_change(h1.first, h1.second);
    EXPECT_EQ(reply(), nullptr);

    // An entry removed (flushed) is not one the kernel gave up on.
    paths.neighs[h1] = resolved(kH1Mac);
    agent->on_neigh_change(h1.first, h1.second);
    ASSERT_NE(reply(), nullptr);
    frames_from_h1();
    agent->tick();
    paths.neighs.erase(h1);
    agent->on_neigh_change(h1.first, h1.second);
    EXPECT_EQ(reply(), nullptr);
}

TEST_F(Agent, a_host_moving_to_another_bridge_port_takes_its_connections_along)
{
    agent->on_conntrack(CtEventKind::updated, masqueraded());
    ASSERT_NE(reply(), nullptr);
    vok_brc_t *h1 = kvih->fn.brc_lkup(kvih, const_cast<uint8_t *>(kH1Mac));

    learn_h1(lan2, kLan2Twin); // the bridge saw h1 behind vt-lan2
    agent->on_fdb_change(kH1Mac);
    ASSERT_NE(reply(), nullptr);
    EXPECT_EQ(reply()->txif, lan2);
    EXPECT_EQ(reply()->brcp, h1) << "the moved entry is the same entry";

    // The entry ages out: the connection lets go of it before it is deleted.
    paths.fdb.clear();
    agent->on_fdb_change(kH1Mac);
    EXPECT_EQ(reply(), nullptr);
    EXPECT_EQ(orig(), nullptr);
    EXPECT_EQ(agent->pending(), 1u);
}

TEST_F(Agent, timeouts_are_refreshed_for_used_connections_and_a_refusal_hands_back)
{
    agent->on_conntrack(CtEventKind::updated, masqueraded());
    ASSERT_NE(orig(), nullptr);
    updates.sent.clear();

    agent->tick();
    EXPECT_TRUE(updates.sent.empty()) << "unused since the install";
    const_cast<vok_ipc_t *>(reply())->live += 5; // the fast path carried a frame
    agent->tick();
    ASSERT_EQ(updates.sent.size(), 1u);
    EXPECT_FALSE(updates.sent[0].liberal);
    EXPECT_EQ(updates.sent[0].orig, masqueraded().orig);
    agent->tick();
    EXPECT_EQ(updates.sent.size(), 1u) << "not used again";

    agent->on_update_refused(6, masqueraded().orig, ENOENT);
    EXPECT_EQ(orig(), nullptr);
    EXPECT_EQ(reply(), nullptr);
    EXPECT_EQ(agent->pending(), 0u);
    EXPECT_EQ(agent->counters().updates_refused, 1u);
    EXPECT_TRUE(logged("the kernel refused an update of its conntrack entry"));
    // Not taken again by the next retry, only by news from conntrack.
    agent->tick();
    agent->on_paths_changed();
    EXPECT_EQ(orig(), nullptr);
    agent->on_conntrack(CtEventKind::updated, masqueraded());
    EXPECT_NE(orig(), nullptr);
}

TEST_F(Agent, a_connection_whose_entries_the_engine_lost_is_installed_again_at_the_tick)
{
    agent->on_conntrack(CtEventKind::updated, masqueraded());
    ASSERT_NE(orig(), nullptr);
    agent->tick();
    EXPECT_EQ(agent->counters().restored, 0u) << "both entries present";

    for (const CtTuple &lost : {masqueraded().reply, masqueraded().orig}) {
        kvih->fn.ipc_delete(kvih, lost.src, lost.dst, 6, lost.sport, lost.dport);
        ASSERT_EQ(entry(lost), nullptr);
        agent->tick();
        EXPECT_NE(orig(), nullptr);
        EXPECT_NE(reply(), nullptr);
        EXPECT_EQ(agent->installed(), 1u);
    }
    EXPECT_EQ(agent->counters().restored, 2u);
    EXPECT_TRUE(logged("the engine no longer holds its entries"));
}

TEST_F(Agent, leaving_established_or_being_destroyed_removes_at_once)
{
    CtFlow status_only = masqueraded();
    status_only.has_tcp_state = false; // an update that carries no TCP state
    CtFlow closing = masqueraded();
    closing.tcp_state = TCP_CONNTRACK_FIN_WAIT;

    agent->on_conntrack(CtEventKind::updated, masqueraded());
    agent->on_conntrack(CtEventKind::updated, status_only);
    EXPECT_NE(orig(), nullptr) << "the known state stands";
    agent->on_conntrack(CtEventKind::updated, closing);
    EXPECT_EQ(orig(), nullptr);
    EXPECT_EQ(reply(), nullptr);
    EXPECT_TRUE(logged("it is no longer established"));

    agent->on_conntrack(CtEventKind::updated, masqueraded());
    ASSERT_NE(orig(), nullptr);
    agent->on_conntrack(CtEventKind::destroyed, status_only);
    EXPECT_EQ(orig(), nullptr);
    EXPECT_EQ(agent->installed(), 0u);
}

TEST_F(Agent, a_reset_in_either_direction_removes_at_once)
{
    // Conntrack may keep a reset connection established: the reset itself
    // is what the agent goes by.
    for (const CtTuple &arrived : {masqueraded().orig, masqueraded().reply}) {
        agent->on_conntrack(CtEventKind::updated, masqueraded());
        ASSERT_NE(orig(), nullptr);
        agent->on_reset_seen(6, tuple("198.18.1.2", 40001, "198.19.3.2", 5001)); // another connection
        agent->on_reset_seen(17, arrived);                                       // not TCP
        EXPECT_NE(orig(), nullptr);
        agent->on_reset_seen(6, arrived);
        EXPECT_EQ(orig(), nullptr);
        EXPECT_EQ(reply(), nullptr);
    }
    EXPECT_TRUE(logged("back to the kernel: it was reset"));
}

} // namespace
} // namespace vok::live
