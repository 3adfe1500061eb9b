/*
 * Draws the counter line of a running replay behind two gates: the frame count first, then the
 * time since the last redraw. Nothing is drawn after finish().
 */
#include "replay/progress.hpp"

#include <unistd.h>

namespace vok::tools {

namespace {

constexpr auto redraw_interval = std::chrono::milliseconds(200);
// Reading the clock costs more than a frame of a simple replay.
constexpr uint64_t frames_between_clock_reads = 256;

} // namespace

Progress::Progress(bool active, std::FILE *out)
    : active_(active), out_(out), start_(Clock::now()), last_(start_)
{
}

bool Progress::stderr_is_terminal() { return isatty(STDERR_FILENO) == 1; }

void Progress::tick(uint64_t frames)
{
    if (!active_ || frames % frames_between_clock_reads != 0)
        return;
    auto now = Clock::now();
    if (now - last_ < redraw_interval)
        return;
    last_ = now;
    double seconds = std::chrono::duration<double>(now - start_).count();
    // The carriage return and erase sequence clear the old text first, so a shorter line leaves no
    // remains.
    std::fprintf(out_, "\r\033[Kreplaying: %llu frames, %.0f frames/s",
                 static_cast<unsigned long long>(frames), seconds > 0 ? frames / seconds : 0.0);
    std::fflush(out_);
    drawn_ = true;
}

void Progress::finish()
{
    // Only a line that was drawn is erased, so a short replay writes nothing.
    if (drawn_) {
        std::fprintf(out_, "\r\033[K");
        std::fflush(out_);
        drawn_ = false;
    }
    active_ = false;
}

} // namespace vok::tools
