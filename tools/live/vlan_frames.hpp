// 802.1Q tags on the frames vok run moves between a port and the twins of
// the VLANs it serves there.  Frames are Ethernet frames as on a wire.
#pragma once

#include <cstdint>

namespace vok::live {

constexpr uint32_t kVlanTagLen = 4; // an 802.1Q tag: TPID and tag control

// Whether the frame carries an 802.1Q tag (TPID 0x8100), and its VLAN id.
bool frame_vlan_id(const uint8_t *frame, uint32_t len, uint16_t &vid);
// Removes the tag of a tagged frame by moving its addresses 4 bytes
// towards the end: the untagged frame is the last `result` bytes of
// frame[0..len), starting at frame + 4.
uint32_t vlan_untag_in_place(uint8_t *frame, uint32_t len);
// Writes frame[0..len) into out with a tag for `vid` (priority 0) after the
// addresses; `out` holds len + 4 bytes.  Returns len + 4, or 0 for a frame
// too short to have addresses and a type.
uint32_t vlan_tag_copy(const uint8_t *frame, uint32_t len, uint16_t vid, uint8_t *out);

} // namespace vok::live
