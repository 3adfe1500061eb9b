// Internet checksum helpers of the platform model.
#include "platform/checksum.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <type_traits>

namespace {

// The widest word the host adds in one instruction.  A word holds one
// 32-bit lane per four bytes; each lane gathers the two 16-bit words of its
// four bytes, so every 16-bit word is counted at its own value and the sum
// stays the plain sum of 16-bit words, whatever the word size.
using SumWord = std::conditional_t<sizeof(void *) >= 8, uint64_t, uint32_t>;

constexpr SumWord lane_low_halves = static_cast<SumWord>(0x0000ffff0000ffffull);

SumWord word_load(const uint8_t *p)
{
    SumWord w;
    std::memcpy(&w, p, sizeof w);
    return w;
}

// Both 16-bit words of each lane, added within the lane (at most 0x1fffe).
SumWord word_lane_halves(SumWord w)
{
    return (w & lane_low_halves) + ((w >> 16) & lane_low_halves);
}

uint64_t lanes_total(SumWord lanes)
{
    uint64_t total = 0;
    for (unsigned shift = 0; shift < 8 * sizeof lanes; shift += 32)
        total += static_cast<uint32_t>(lanes >> shift);
    return total;
}

uint32_t fold_to_32(uint64_t acc)
{
    while (acc >> 32)
        acc = (acc & 0xffffffffu) + (acc >> 32);
    return static_cast<uint32_t>(acc);
}

// Lanes add at most 0x1fffe per word, so 32768 words fit in their 32 bits.
// A multiple of words_per_step.
constexpr unsigned block_words = 32768;
constexpr unsigned words_per_step = 4;
constexpr unsigned step_bytes = words_per_step * sizeof(SumWord);

// csum_partial of at least step_bytes: whole steps, then the rest.  Out of
// line, so that a short buffer does not pay for the registers of the
// unrolled loop.
[[gnu::noinline]] uint32_t csum_partial_steps(const uint8_t *p, unsigned len, uint32_t sum)
{
    constexpr std::ptrdiff_t block_bytes = block_words * sizeof(SumWord);
    uint64_t acc = sum;
    for (const uint8_t *const end = p + len / step_bytes * step_bytes; p != end;) {
        const uint8_t *const block_end = p + std::min(end - p, block_bytes);
        SumWord lanes = 0;
        for (; p != block_end; p += step_bytes)
            lanes += word_lane_halves(word_load(p)) +
                     word_lane_halves(word_load(p + sizeof(SumWord))) +
                     word_lane_halves(word_load(p + 2 * sizeof(SumWord))) +
                     word_lane_halves(word_load(p + 3 * sizeof(SumWord)));
        acc += lanes_total(lanes);
    }
    // Fewer than step_bytes are left: a few words and an odd byte.
    return csum_partial_short(p, static_cast<int>(len % step_bytes), fold_to_32(acc));
}

} // namespace

extern "C" uint32_t csum_partial_block(const void *buf, int len, uint32_t sum)
{
    const uint8_t *p = static_cast<const uint8_t *>(buf);
    if (len < static_cast<int>(step_bytes))
        return csum_partial_short(p, len, sum);
    return csum_partial_steps(p, static_cast<unsigned>(len), sum);
}

extern "C" uint16_t csum_fold(uint32_t sum)
{
    sum = (sum & 0xffffu) + (sum >> 16);
    sum = (sum & 0xffffu) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}
