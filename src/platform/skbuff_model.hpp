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

// For a driver on real interfaces, where every frame takes a buffer: the
// records of released buffers that leave the quarantine, and data blocks of
// up to a page, are kept for new buffers instead of going back to the heap.
// A buffer's bounds (head to end) stay exactly its size, and a second
// release is still recognised while the record is in quarantine, which
// then holds the last 64 released (so that reused records are still in
// the cache); an access past end into the rest of a kept block goes
// unnoticed by AddressSanitizer, so tests leave it off.  skb_model_reset frees what was kept.
void set_recycling(bool on);

} // namespace vok::model
