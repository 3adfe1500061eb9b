// The secret multipliers of the lookup indexes.
#include <cstddef>

#include "net/protocols.hpp"
#include "platform/module.h"
#include "platform/random.h"
#include "tables/chained_index.hpp"

namespace vok {

MODULE_STATE IndexSeeds index_seeds;

void index_seeds_choose()
{
    IndexSeeds fresh;
    get_random_bytes(&fresh, offsetof(IndexSeeds, conn_tcp));
    // Odd, so that each multiplication is a bijection of its word.
    for (uint32_t &m : fresh.conn)
        m |= 1u;
    for (uint32_t &m : fresh.bridge)
        m |= 1u;
    for (uint32_t &m : fresh.peer)
        m |= 1u;
    fresh.conn_tcp = ipproto_tcp * fresh.conn[3];
    fresh.conn_udp = ipproto_udp * fresh.conn[3];
    index_seeds = fresh;
}

} // namespace vok
