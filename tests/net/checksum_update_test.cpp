// The incremental checksum update against the arithmetic it replaced: each
// changed field summed through an 8-byte scratch (~old and new as 32-bit
// words) with csum_partial from the running sum, folded after each field;
// and the address change against the plain sum of its 16-bit words.
// The two must give the same 16 bits for every input, 0x0000 and 0xFFFF
// told apart.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "net/checksum_update.hpp"
#include "platform/checksum.h"

namespace vok::test {
namespace {

// The folding of the replaced arithmetic, written out plainly.
uint16_t scratch_fold(uint32_t sum)
{
    sum = (sum & 0xffffu) + (sum >> 16);
    return static_cast<uint16_t>((sum & 0xffffu) + (sum >> 16));
}

uint16_t scratch_sum(uint32_t start, uint32_t first_word, uint32_t second_word)
{
    const uint32_t scratch[2] = {first_word, second_word};
    return scratch_fold(csum_partial_block(scratch, sizeof scratch, start));
}

// HC' of a 32-bit field change (the IPv4 header checksum).
uint16_t scratch_update32(uint16_t hc, uint32_t old_v, uint32_t new_v)
{
    return static_cast<uint16_t>(~scratch_sum(static_cast<uint16_t>(~hc), ~old_v, new_v));
}

// HC' after a port change and then an address change (TCP or UDP).
uint16_t scratch_update_port_addr(uint16_t hc, uint16_t old_p, uint16_t new_p, uint32_t old_a,
                                  uint32_t new_a)
{
    const uint16_t first = scratch_sum(static_cast<uint16_t>(~hc), static_cast<uint16_t>(~old_p),
                                       new_p);
    return static_cast<uint16_t>(~scratch_sum(first, ~old_a, new_a));
}

struct Inputs {
    uint16_t hc;
    uint16_t old_p, new_p;
    uint32_t old_a, new_a;
};

// The address change as the sum of its four 16-bit words, the form
// csum_change32 folds into one 32-bit addition.
CsumChange word_sum_change32(uint32_t old_v, uint32_t new_v)
{
    return CsumChange{csum_words32(~old_v) + csum_words32(new_v)};
}

void expect_same(const Inputs &in)
{
    const CsumChange port = csum_change16(in.old_p, in.new_p);
    const CsumChange addr = csum_change32(in.old_a, in.new_a);
    const CsumChange words = word_sum_change32(in.old_a, in.new_a);
    ASSERT_EQ(csum_update(in.hc, addr), csum_update(in.hc, words))
        << std::hex << "hc " << in.hc << " old " << in.old_a << " new " << in.new_a;
    ASSERT_EQ(csum_update2(in.hc, port, addr), csum_update2(in.hc, port, words))
        << std::hex << "hc " << in.hc << " old " << in.old_a << " new " << in.new_a;
    ASSERT_EQ(csum_update(in.hc, addr), scratch_update32(in.hc, in.old_a, in.new_a))
        << std::hex << "hc " << in.hc << " old " << in.old_a << " new " << in.new_a;
    ASSERT_EQ(csum_update2(in.hc, port, addr),
              scratch_update_port_addr(in.hc, in.old_p, in.new_p, in.old_a, in.new_a))
        << std::hex << "hc " << in.hc << " ports " << in.old_p << "->" << in.new_p << " addrs "
        << in.old_a << "->" << in.new_a;
}

TEST(ChecksumUpdate, equals_the_scratch_arithmetic_on_every_combination_of_edge_values)
{
    const std::vector<uint16_t> edge16 = {0x0000, 0x0001, 0x7fff, 0x8000, 0xfffe, 0xffff};
    const std::vector<uint32_t> edge32 = {0x00000000u, 0x00000001u, 0x0000ffffu, 0xffff0000u,
                                          0x7fffffffu, 0xfffffffeu, 0xffffffffu, 0x12345678u};
    for (uint16_t hc : edge16)
        for (uint16_t op : edge16)
            for (uint16_t np : edge16)
                for (uint32_t oa : edge32)
                    for (uint32_t na : edge32)
                        expect_same({hc, op, np, oa, na});
}

TEST(ChecksumUpdate, equals_the_scratch_arithmetic_on_random_values)
{
    std::mt19937 rng(1624);
    for (int i = 0; i < 300000; i++)
        expect_same({static_cast<uint16_t>(rng()), static_cast<uint16_t>(rng()),
                     static_cast<uint16_t>(rng()), static_cast<uint32_t>(rng()),
                     static_cast<uint32_t>(rng())});
}

// The cases where one of the two ways could give 0x0000 and the other
// 0xFFFF: a change that leaves the sum where it was, and sums that fold to
// all ones.
TEST(ChecksumUpdate, equals_the_scratch_arithmetic_where_the_sum_comes_out_as_either_zero)
{
    std::mt19937 rng(1071);
    for (int i = 0; i < 200000; i++) {
        const uint16_t hc = static_cast<uint16_t>(rng());
        const uint16_t p = static_cast<uint16_t>(rng());
        const uint32_t a = static_cast<uint32_t>(rng());
        expect_same({hc, p, p, a, a});                          // nothing changes
        expect_same({hc, p, static_cast<uint16_t>(~p), a, ~a}); // every bit flips
        expect_same({0xffff, 0xffff, 0, 0xffffffffu, static_cast<uint32_t>(rng() & 0xffff)});
    }
}

} // namespace
} // namespace vok::test
