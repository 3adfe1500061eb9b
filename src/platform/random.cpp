// Random bytes of the platform model: the host's getrandom, or a fixed
// sequence once a harness has fixed the seed.
#include "platform/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>

#include "platform/log.h"

namespace {

bool fixed = false;
uint64_t fixed_state = 0;

// SplitMix64: every seed gives its own sequence, whose words are spread
// over all 64 bits even for seeds 0, 1, 2.
uint64_t fixed_next()
{
    uint64_t z = (fixed_state += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}

void host_random_fill(unsigned char *p, size_t n)
{
    while (n > 0) {
        const ssize_t got = getrandom(p, n, 0);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            panic("get_random_bytes: getrandom failed");
        }
        p += got;
        n -= static_cast<size_t>(got);
    }
}

} // namespace

extern "C" void get_random_bytes(void *buf, int nbytes)
{
    if (!buf || nbytes <= 0)
        return;
    unsigned char *p = static_cast<unsigned char *>(buf);
    size_t n = static_cast<size_t>(nbytes);
    if (!fixed) {
        host_random_fill(p, n);
        return;
    }
    while (n > 0) {
        const uint64_t word = fixed_next();
        // Least significant byte first, whatever the host's byte order.
        for (unsigned i = 0; i < 8 && n > 0; i++, n--)
            *p++ = static_cast<unsigned char>(word >> (8 * i));
    }
}

extern "C" void random_model_fix(unsigned long long seed)
{
    fixed = true;
    fixed_state = seed;
}

void random_model_reset(void)
{
    fixed = false;
    fixed_state = 0;
}
