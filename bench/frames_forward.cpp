// The counting driver: k frames of one case of forward_world.hpp, each
// call of forward (or of the floor) between two marker calls, for
// instruction counts under an emulator that traces executed instructions
// (scripts/mipsel-instructions runs it under qemu-mipsel).  Needs no
// benchmark library, so that it builds for the target too.
//
// Usage: frames_forward --case=<name> --entries=<n> --frames=<k>
// Exit 0 after the frames; 2 for an unknown case or a bad argument.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "forward_world.hpp"

// The markers: the tracer counts the instructions executed between the
// first instruction of frames_mark_begin and that of frames_mark_end.
extern "C" __attribute__((noinline)) void frames_mark_begin() { __asm__ volatile("" ::: "memory"); }
extern "C" __attribute__((noinline)) void frames_mark_end() { __asm__ volatile("" ::: "memory"); }

namespace {

bool number_arg(const std::string &a, const char *prefix, long &out)
{
    const size_t n = std::strlen(prefix);
    if (a.compare(0, n, prefix) != 0)
        return false;
    char *end = nullptr;
    out = std::strtol(a.c_str() + n, &end, 10);
    if (!end || *end || out < 0) {
        fprintf(stderr, "frames_forward: bad %s\n", a.c_str());
        exit(2);
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    using namespace vok::bench;
    std::string name;
    long entries = 1, frames = 1;
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        if (a.compare(0, 7, "--case=") == 0)
            name = a.substr(7);
        else if (!number_arg(a, "--entries=", entries) && !number_arg(a, "--frames=", frames)) {
            fprintf(stderr, "usage: frames_forward --case=NAME --entries=N --frames=K\n");
            return 2;
        }
    }
    for (int c = 0; c < static_cast<int>(Case::count); c++) {
        if (name != case_names[c])
            continue;
        World world(static_cast<Case>(c), static_cast<int>(entries));
        for (long i = 0; i < frames; i++) {
            world.reset();
            frames_mark_begin();
            world.forward_once();
            frames_mark_end();
        }
        return 0;
    }
    fprintf(stderr, "frames_forward: unknown case %s\n", name.c_str());
    return 2;
}
