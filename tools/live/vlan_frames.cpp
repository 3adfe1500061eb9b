/*
 * Finds, strips and inserts the 802.1Q tag between a frame's addresses and its type, working
 * directly on the frame's bytes.
 */
#include "vlan_frames.hpp"

#include <cstring>

#include "net/frame.hpp"
#include "platform/byteorder.hpp"

namespace vok::live {

namespace {

constexpr uint32_t kAddrLen = eth_addrs_len;
constexpr uint16_t kVidMask = 0x0fff;

} // namespace

bool frame_vlan_id(const uint8_t *frame, uint32_t len, uint16_t &vid)
{
    // At least 18 bytes: 12 of addresses, 4 of tag and 2 for the type behind it.
    if (len < kAddrLen + kVlanTagLen + 2 || load_be16(frame + kAddrLen) != ethertype_8021q)
        return false;
    vid = load_be16(frame + kAddrLen + 2) & kVidMask;
    return true;
}

uint32_t vlan_untag_in_place(uint8_t *frame, uint32_t len)
{
    // The two ranges overlap by 8 bytes, hence memmove. The frame must already be known to be
    // tagged.
    std::memmove(frame + kVlanTagLen, frame, kAddrLen);
    return len - kVlanTagLen;
}

uint32_t vlan_tag_copy(const uint8_t *frame, uint32_t len, uint16_t vid, uint8_t *out)
{
    if (len < kAddrLen + 2)
        return 0;
    std::memcpy(out, frame, kAddrLen);
    store_be16(out + kAddrLen, ethertype_8021q);
    store_be16(out + kAddrLen + 2, vlan_tci(0, vid & kVidMask));
    // The original type moves along with the payload and so follows the tag.
    std::memcpy(out + kAddrLen + kVlanTagLen, frame + kAddrLen, len - kAddrLen);
    return len + kVlanTagLen;
}

} // namespace vok::live
