// csum_partial and csum_fold against a sum of big-endian byte pairs.
#include <cstdint>
#include <random>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/byteorder.hpp"
#include "platform/checksum.h"

namespace vok::test {
namespace {

// The one's complement sum of the bytes read as big-endian pairs, an odd
// last byte as the high half of a pair: the textbook definition.
uint16_t reference_sum(const std::vector<uint8_t> &bytes)
{
    uint64_t sum = 0;
    for (size_t i = 0; i < bytes.size(); i += 2) {
        uint32_t hi = bytes[i];
        uint32_t lo = i + 1 < bytes.size() ? bytes[i + 1] : 0;
        sum += (hi << 8) | lo;
    }
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<uint16_t>(sum);
}

// The unfolded 32-bit result every csum_partial must give: seed plus the
// buffer's 16-bit words in memory order (an odd last byte padded with a zero
// byte behind it), the carries beyond bit 31 added back in.
uint32_t reference_partial(const uint8_t *p, size_t len, uint32_t seed)
{
    uint64_t sum = seed;
    for (size_t i = 0; i < len; i += 2) {
        const uint8_t pair[2] = {p[i], i + 1 < len ? p[i + 1] : uint8_t{0}};
        sum += load_raw16(pair);
    }
    while (sum >> 32)
        sum = (sum & 0xffffffffu) + (sum >> 32);
    return static_cast<uint32_t>(sum);
}

// The folded sum as the checksum field would hold it, read as a number.
uint16_t folded_sum_in_network_order(const uint8_t *p, size_t len, uint32_t seed)
{
    uint16_t field = static_cast<uint16_t>(~csum_fold(csum_partial(p, static_cast<int>(len), seed)));
    uint8_t stored[2];
    store_raw16(stored, field);
    return load_be16(stored);
}

TEST(Checksum, partial_sum_matches_the_pairwise_sum_at_every_length_and_alignment)
{
    std::mt19937 rng(7);
    for (size_t len : {0u, 1u, 2u, 3u, 5u, 20u, 21u, 64u, 1499u, 1500u}) {
        std::vector<uint8_t> bytes(len);
        for (auto &b : bytes)
            b = static_cast<uint8_t>(rng());
        for (size_t offset = 0; offset < 4; offset++) {
            // An exact-size block with the data at the given misalignment.
            std::vector<uint8_t> block(offset + len);
            std::copy(bytes.begin(), bytes.end(), block.begin() + static_cast<long>(offset));
            EXPECT_EQ(folded_sum_in_network_order(block.data() + offset, len, 0), reference_sum(bytes))
                << "len " << len << " offset " << offset;
        }
    }
}

// Callers may keep and chain the unfolded value, so it must be the same
// whichever way the buffer is walked: the unrolled word loop, its tail, the
// odd byte, and the seed's carry.
TEST(Checksum, partial_sum_is_the_exact_32_bit_sum_at_every_length_and_alignment)
{
    std::mt19937 rng(11);
    std::vector<uint8_t> block(8 + 200);
    for (auto &b : block)
        b = static_cast<uint8_t>(rng());
    for (uint32_t seed : {0u, 0x1234u, 0xfffffffeu, 0xffffffffu})
        for (size_t offset = 0; offset < 8; offset++)
            for (size_t len = 0; len <= 200; len++) {
                const uint8_t *p = block.data() + offset;
                ASSERT_EQ(csum_partial(p, static_cast<int>(len), seed), reference_partial(p, len, seed))
                    << "len " << len << " offset " << offset << " seed " << seed;
            }
}

// Every 16-bit word at 0xffff pushes each partial sum to its limit; the
// lengths cross the point where the word loop hands its lanes over to the
// 64-bit total (every 128 KiB or 256 KiB, by word size).
TEST(Checksum, partial_sum_of_large_buffers_of_ones_is_exact)
{
    std::vector<uint8_t> ones(3 * 262144 + 64, 0xff);
    for (size_t len : {131072u, 131073u, 262144u, 262147u, 524288u + 30u, 3u * 262144u + 61u})
        for (size_t offset = 0; offset < 3; offset++)
            EXPECT_EQ(csum_partial(ones.data() + offset, static_cast<int>(len), 0xffffffffu),
                      reference_partial(ones.data() + offset, len, 0xffffffffu))
                << "len " << len << " offset " << offset;
}

// A zero sum stays 0, a non-zero one never becomes 0 (0xffffffff stands for
// the one's complement zero).
TEST(Checksum, partial_sum_is_zero_only_for_zero_data_and_seed)
{
    const uint8_t zeros[40] = {};
    EXPECT_EQ(csum_partial(zeros, 40, 0), 0u);
    EXPECT_EQ(csum_partial(zeros, 40, 0xffffffffu), 0xffffffffu);
    const uint8_t one_word[4] = {0xff, 0xff, 0x00, 0x00};
    EXPECT_EQ(csum_partial(one_word, 4, 0xffff0000u), 0xffffffffu);
    EXPECT_EQ(csum_partial(one_word, 4, 0xffff0001u), 1u) << "the carry comes back";
}

// Lengths known at compile time are summed inline.
template <int Len> void expect_constant_length_exact(const uint8_t *p, uint32_t seed)
{
    EXPECT_EQ(csum_partial(p, Len, seed), reference_partial(p, Len, seed)) << "len " << Len;
}

template <int... Lens> void expect_constant_lengths_exact(const uint8_t *p, uint32_t seed,
                                                          std::integer_sequence<int, Lens...>)
{
    (expect_constant_length_exact<Lens>(p, seed), ...);
}

TEST(Checksum, constant_short_lengths_give_the_same_sum)
{
    uint8_t block[3 + CSUM_INLINE_MAX_LEN];
    for (size_t i = 0; i < sizeof block; i++)
        block[i] = static_cast<uint8_t>(0xe7 + i * 29);
    for (size_t offset = 0; offset < 4; offset++)
        for (uint32_t seed : {0u, 0xffffffffu, 0x8000fffeu})
            expect_constant_lengths_exact(
                block + offset, seed, std::make_integer_sequence<int, CSUM_INLINE_MAX_LEN + 1>{});
    EXPECT_EQ(csum_partial(block, -1, 0x55u), 0x55u);
}

TEST(Checksum, carries_beyond_32_bits_wrap_around)
{
    std::vector<uint8_t> ones(140000, 0xff);
    EXPECT_EQ(folded_sum_in_network_order(ones.data(), ones.size(), 0xffffffffu), 0xffff);
    std::vector<uint8_t> mixed(140001);
    for (size_t i = 0; i < mixed.size(); i++)
        mixed[i] = static_cast<uint8_t>(0xf0 + i % 16);
    EXPECT_EQ(folded_sum_in_network_order(mixed.data(), mixed.size(), 0), reference_sum(mixed));
}

TEST(Checksum, sums_chain_over_even_sized_pieces)
{
    std::vector<uint8_t> bytes(101);
    for (size_t i = 0; i < bytes.size(); i++)
        bytes[i] = static_cast<uint8_t>(i * 37 + 11);
    uint32_t first = csum_partial(bytes.data(), 40, 0);
    uint32_t chained = csum_partial(bytes.data() + 40, 61, first);
    EXPECT_EQ(csum_fold(chained), csum_fold(csum_partial(bytes.data(), 101, 0)));
    EXPECT_EQ(csum_partial(bytes.data(), 0, 0x1234u), 0x1234u);
    EXPECT_EQ(csum_partial(bytes.data(), -3, 0x1234u), 0x1234u) << "a negative length sums nothing";
}

// An IPv4 header with a correct checksum folds to zero: the check every
// receiver makes.
TEST(Checksum, valid_ipv4_header_checks_to_zero)
{
    const uint8_t header[20] = {0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11,
                                0xb8, 0x61, 0xc0, 0xa8, 0x00, 0x01, 0xc0, 0xa8, 0x00, 0xc7};
    EXPECT_EQ(csum_fold(csum_partial(header, sizeof header, 0)), 0);
    uint8_t broken[20];
    std::copy(header, header + 20, broken);
    broken[8] = 0x3f;
    EXPECT_NE(csum_fold(csum_partial(broken, sizeof broken, 0)), 0);
}

} // namespace
} // namespace vok::test
