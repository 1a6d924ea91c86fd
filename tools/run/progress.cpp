// progress.cpp - the progress line.
#include "progress.h"

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <string>

namespace pelmora_tool {

void Progress::tick(long long frames, double seconds) {
    if (!enabled_)
        return;
    const auto now = std::chrono::steady_clock::now();
    // The tick that reaches the total is drawn even within the 100 ms, so the bar ends full.
    if (frames != total_ && now - last_ < std::chrono::milliseconds(100))
        return;
    last_ = now;
    const double fps = seconds > 0 ? frames / seconds : 0.0;
    char line[160];
    if (total_ > 0) {
        const int width = 24;
        // The share is capped at 1 because frames may pass the total. 40 of 120 frames fill 8 of
        // the 24 places; at 25 fps the other 80 take 3.2 s, shown as 0:03.
        const int filled = static_cast<int>(width * std::min(1.0, static_cast<double>(frames) / total_));
        const double left = fps > 0 ? (total_ - frames) / fps : 0.0;
        std::snprintf(line, sizeof line, "\r[%-*s] %lld/%lld frames  %.1f fps  %d:%02d left", width,
                      std::string(static_cast<std::size_t>(filled), '#').c_str(), frames, total_, fps,
                      static_cast<int>(left) / 60, static_cast<int>(left) % 60);
    } else {
        std::snprintf(line, sizeof line, "\r%lld frames  %.1f fps", frames, fps);
    }
    // The escape clears to the end of the line, or a shorter text would leave the tail of the
    // longer one before it.
    std::cerr << line << "\033[K" << std::flush;
    shown_ = true;
}

void Progress::clear() {
    if (shown_)
        std::cerr << "\r\033[K" << std::flush;
    shown_ = false;
}

} // namespace pelmora_tool
