// Internet checksum helpers of the platform model.
#include "platform/checksum.h"

#include "platform/byteorder.hpp"

using namespace vok;

extern "C" uint32_t csum_partial(const void *buf, int len, uint32_t sum)
{
    const uint8_t *p = static_cast<const uint8_t *>(buf);
    uint64_t acc = sum;
    int i = 0;
    for (; i + 1 < len; i += 2)
        acc += load_raw16(p + i);
    if (i < len) {
        // The odd byte stands where it would in a 16-bit word padded with a
        // zero byte behind it, so the sum keeps the data's byte order.
        const uint8_t last[2] = {p[i], 0};
        acc += load_raw16(last);
    }
    while (acc >> 32)
        acc = (acc & 0xffffffffu) + (acc >> 32);
    return static_cast<uint32_t>(acc);
}

extern "C" uint16_t csum_fold(uint32_t sum)
{
    sum = (sum & 0xffffu) + (sum >> 16);
    sum = (sum & 0xffffu) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}
