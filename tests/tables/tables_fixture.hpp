// Shared helpers of the table tests: records built from readable values,
// and an attached client with a few devices.
#pragma once

#include <cstring>
#include <ostream>
#include <string>

#include "platform/netdevice.h"
#include "support/frame_checks.hpp"
#include "support/module_fixture.hpp"
#include "tables/bridge_cache.hpp"
#include "tables/conn_cache.hpp"
#include "tables/device_table.hpp"

namespace vok::test {

// A connection record from host-order values; the record holds them in
// network order, as the kernel's NAT code builds it.
struct Conn {
    uint32_t sip = ip4(198, 18, 0, 1);
    uint32_t dip = ip4(198, 19, 0, 1);
    uint8_t proto = proto_tcp;
    uint16_t sp = 1025;
    uint16_t dp = 80;

    vok_ipc_t record() const
    {
        vok_ipc_t e{};
        e.sip = wire32(sip);
        e.dip = wire32(dip);
        e.proto = proto;
        e.sp = wire16(sp);
        e.dp = wire16(dp);
        return e;
    }
};

inline vok_ipc_t *lookup(vok_t *vi, const vok_ipc_t &e)
{
    return ipc_lkup(vi, e.sip, e.dip, e.proto, e.sp, e.dp);
}

inline int remove(vok_t *vi, const vok_ipc_t &e)
{
    return ipc_delete(vi, e.sip, e.dip, e.proto, e.sp, e.dp);
}

inline vok_brc_t bridge(const Mac &ea, struct net_device *dev, uint16_t vid = 0, uint32_t action = 0)
{
    vok_brc_t b{};
    std::memcpy(b.ea, ea.data(), ea.size());
    b.txifp = dev;
    b.vid = vid;
    b.action = action;
    return b;
}

// Names parameterised cases after their `name` field.
struct CaseName {
    template <class Case> std::string operator()(const testing::TestParamInfo<Case> &p) const
    {
        return p.param.name;
    }
};

namespace {
// Prints a parameterised case by its name (the cases live in each test
// file's unnamed namespace, where this overload is found).
template <class Case>
requires requires(const Case &c) { c.name; }
void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }
} // namespace

class TablesTest : public AttachedClient {
protected:
    void SetUp() override
    {
        AttachedClient::SetUp();
        dev1 = netdev_create("eth1", nullptr, nullptr);
        dev2 = netdev_create("eth2", nullptr, nullptr);
    }
    void TearDown() override
    {
        AttachedClient::TearDown();
        netdev_destroy(dev1);
        netdev_destroy(dev2);
    }

    struct net_device *dev1 = nullptr;
    struct net_device *dev2 = nullptr;
};

} // namespace vok::test
