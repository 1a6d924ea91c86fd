// A recording double of the platform for the tracker's stages. The test
// binary links the stages with --wrap for every platform call and for
// malloc/realloc/free: each call is recorded with its arguments, may fail on
// request, and otherwise goes to the real platform.
#pragma once

#include "imx.h"

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace dbl {

struct call {
    std::string fn;
    std::vector<int64_t> args; // pointers as integers
    int64_t result = 0;
};

struct state {
    bool recording = false;
    std::vector<call> calls;
    // Allocation failure: the k-th allocation (from 1) made while counting
    // fails; 0 never. Every successful allocating call counts once.
    bool counting = false;
    int64_t allocations = 0;
    int64_t fail_at = 0;
    int64_t failures = 0;
    std::set<const imx_image *> live_images;
    std::set<void *> live_blocks; // malloc/realloc blocks of the stages

    void reset() { *this = state{}; }
    std::vector<call> named(const std::string &fn) const {
        std::vector<call> out;
        for (const call &c : calls)
            if (c.fn == fn)
                out.push_back(c);
        return out;
    }
};

state &st();

// Resets the double's state at the start of every test.
struct scope {
    scope() { st().reset(); }
    ~scope() { st().reset(); }
};

} // namespace dbl

// "prefix" followed by the number, for event and trace texts.
inline std::string tag(const char *prefix, int value) {
    std::string s = prefix;
    s += std::to_string(value);
    return s;
}
