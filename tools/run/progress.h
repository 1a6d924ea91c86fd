// progress.h - the progress line of a file run on a terminal.
#ifndef PELMORA_TOOLS_PROGRESS_H
#define PELMORA_TOOLS_PROGRESS_H

#include <chrono>

namespace pelmora_tool {

// "[####    ] 40/120 frames  25.0 fps  0:03 left" on standard error, at most
// every 100 ms; without a known total, frames and rate only.
class Progress {
public:
    Progress(bool enabled, long long total) : enabled_(enabled), total_(total) {}

    void tick(long long frames, double seconds);
    // Takes the line away before other messages.
    void clear();

private:
    bool enabled_;
    long long total_;
    bool shown_ = false;
    std::chrono::steady_clock::time_point last_{};
};

} // namespace pelmora_tool

#endif
