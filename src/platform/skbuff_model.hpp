// Packet release shared by the buffer layer and the OS layer of the
// platform model.  Not for engine code: the engine frees packets only
// through kfree_skb and osl_pktfree.
#pragma once

struct sk_buff;

namespace vok::model {

// Who releases a buffer: the OS layer's release is recorded in the buffer
// (freed_by_osl), so that tests can tell the two apart.
enum class SkbReleaser { kfree_skb, osl_pktfree };

// Releases a live buffer whatever its user count.  A buffer that is not
// live (released already, or never handed out) is a fatal error naming
// the releaser.
void skb_release(struct sk_buff *skb, SkbReleaser by);

// Marks a live buffer as taken over by the OS layer; fatal when not live.
void skb_mark_native(struct sk_buff *skb, const char *who);

} // namespace vok::model
