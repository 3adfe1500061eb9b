// Random bytes: fixed sequences for a harness that asks for them, the
// host's random source otherwise.
#include <array>
#include <cstring>

#include "fresh_kernel.hpp"
#include "platform/random.h"

namespace vok::test {
namespace {

using RandomTest = FreshKernel;

std::array<unsigned char, 37> draw()
{
    std::array<unsigned char, 37> b{};
    get_random_bytes(b.data(), static_cast<int>(b.size()));
    return b;
}

TEST_F(RandomTest, a_fixed_seed_gives_the_same_bytes_and_another_seed_others)
{
    random_model_fix(1);
    const auto a = draw();
    EXPECT_NE(draw(), a) << "the sequence moves on";
    random_model_fix(1);
    EXPECT_EQ(draw(), a);
    random_model_fix(2);
    EXPECT_NE(draw(), a);
    // The first bytes of seed 1's sequence, on every host.
    random_model_fix(1);
    const auto again = draw();
    const unsigned char expected[8] = {0xc1, 0x5c, 0x02, 0x89, 0xec, 0x2d, 0x0a, 0x91};
    EXPECT_EQ(std::memcmp(again.data(), expected, 8), 0);
}

TEST_F(RandomTest, without_a_fixed_seed_the_bytes_come_from_the_host_and_reset_unfixes)
{
    random_model_fix(1);
    const auto fixed = draw();
    kernel_model_reset();
    const auto a = draw();
    EXPECT_NE(a, fixed);
    EXPECT_NE(draw(), a);
}

TEST_F(RandomTest, a_null_buffer_or_a_count_below_one_fills_nothing)
{
    unsigned char b[4] = {1, 2, 3, 4};
    get_random_bytes(nullptr, 4);
    get_random_bytes(b, 0);
    get_random_bytes(b, -3);
    const unsigned char untouched[4] = {1, 2, 3, 4};
    EXPECT_EQ(std::memcmp(b, untouched, 4), 0);
}

} // namespace
} // namespace vok::test
