// PLACEHOLDER until the fast path lands: every frame is refused.
#include "fastpath/forward.hpp"

#include "platform/section.hpp"
#include "status/counters.hpp"

namespace vok {

VOK_FASTPATH int forward(vok_t *, struct sk_buff *, struct net_device *)
{
    hit(Hit::enter);
    return ZUTE_ERROR;
}

} // namespace vok
