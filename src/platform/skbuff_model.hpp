// Packet release shared by the buffer layer and the OS layer of the
// platform model.  Not for engine code: the engine frees packets only
// through kfree_skb and osl_pktfree.
#pragma once

struct sk_buff;

namespace vok::model {

// Releases a live buffer whatever its user count.  A buffer that is not
// live (released already, or never handed out) is a fatal error naming
// `who`.
void skb_release(struct sk_buff *skb, const char *who);

// Marks a live buffer as taken over by the OS layer; fatal when not live.
void skb_mark_native(struct sk_buff *skb, const char *who);

} // namespace vok::model
