// A progress line for long replays: frames so far and frames per second,
// rewritten in place on standard error.  Silent unless standard error is a
// terminal, so that logs and pipes never see it.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>

namespace vok::tools {

class Progress {
public:
    // `active` false makes every call a no-op.
    explicit Progress(bool active, std::FILE *out = stderr);
    ~Progress() { finish(); }

    // One more frame done.  Redraws the line at most a few times a second.
    void tick(uint64_t frames);
    // Clears the line, once.
    void finish();

    // Whether standard error is a terminal.
    static bool stderr_is_terminal();

private:
    using Clock = std::chrono::steady_clock;
    bool active_;
    bool drawn_ = false;
    std::FILE *out_;
    Clock::time_point start_;
    Clock::time_point last_;
};

} // namespace vok::tools
