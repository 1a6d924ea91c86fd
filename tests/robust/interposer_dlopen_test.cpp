// The image library loaded with dlopen, as a plug-in host loads it, with the
// failing allocator preloaded: the first frame of a new thread touches the
// library's per-thread buffers, and for a library loaded late the C library
// would allocate their storage at that first touch and abort if it could
// not. For every k, a child process runs two rounds of create, closing and
// segmentation on a new thread with the k-th allocation failing: no abort,
// each failing call gives what its header says (NULL, or -1 with NULL
// stored), the same call right after works, the results are those of a run
// without failure, and nothing is left once the thread has ended.
#include "failalloc.h"

#include "imx.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

using failalloc::ctl;
using failalloc::now;

struct platform {
    decltype(&imx_image_create) create;
    decltype(&imx_image_delete) remove;
    decltype(&imx_image_set_pixel_c) set_pixel;
    decltype(&imx_image_get_xpos) xpos;
    decltype(&imx_image_get_width) width;
    decltype(&imx_morph) morph;
    decltype(&imx_segment) segment;
};

template <typename F>
F find(void *lib, const char *name) {
    return reinterpret_cast<F>(dlsym(lib, name));
}

// Two rounds: the first on empty per-thread buffers, the second reusing them.
std::string rounds(const platform &p, int *failed_calls, std::string *problem) {
    std::string out;
    auto again = [&](auto call, auto failed, const char *what) {
        for (int attempt = 0; attempt < 2; ++attempt) {
            const long long before = now().failures;
            auto r = call();
            if (!failed(r))
                return r;
            ++*failed_calls;
            if (now().failures == before && problem->empty())
                *problem = std::string(what) + " failed with memory";
        }
        if (problem->empty())
            *problem = std::string(what) + " failed twice";
        return decltype(call())();
    };
    for (int round = 0; round < 2 && problem->empty(); ++round) {
        imx_image *m = again([&] { return p.create(0, 0, IMX_TYPE_BINARY, IMX_LAYOUT_SINGLE, 200, 40, 0); },
                             [](imx_image *r) { return !r; }, "imx_image_create");
        if (!m)
            break;
        for (int i = 0; i < 12; ++i) // pairs of bars 3 apart: the closing joins each pair
            for (int y = 5; y < 30; ++y)
                p.set_pixel(m, 0, 10 + i / 2 * 30 + i % 2 * 3, y, 65536);
        imx_image *c = again([&] { return p.morph(m, IMX_SHAPE_SQUARE, IMX_MORPH_CLOSE, 5, 0); },
                             [](imx_image *r) { return !r; }, "imx_morph");
        imx_image **segs = nullptr;
        const int n = !c ? -1
                         : again(
                               [&] {
                                   segs = reinterpret_cast<imx_image **>(uintptr_t{1});
                                   const int r = p.segment(c, IMX_CONNECT_8, &segs, 0);
                                   if (r < 0 && segs && problem->empty())
                                       *problem = "imx_segment failed without storing NULL";
                                   return r;
                               },
                               [](int r) { return r < 0; }, "imx_segment");
        failalloc::uncounted u;
        out += std::to_string(n);
        for (int i = 0; i < n; ++i) {
            out += ' ' + std::to_string(p.xpos(segs[i])) + '+' + std::to_string(p.width(segs[i]));
            p.remove(segs[i]);
        }
        out += ';';
        std::free(segs);
        p.remove(c);
        p.remove(m);
    }
    return out;
}

TEST(InterposedAllocator, LibraryLoadedWithDlopen) {
    ASSERT_TRUE(ctl().loaded()) << failalloc::kNotLoaded;
    void *lib = dlopen(PELMORA_PLATFORM_FILE, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    const platform p{find<decltype(platform::create)>(lib, "imx_image_create"),
                     find<decltype(platform::remove)>(lib, "imx_image_delete"),
                     find<decltype(platform::set_pixel)>(lib, "imx_image_set_pixel_c"),
                     find<decltype(platform::xpos)>(lib, "imx_image_get_xpos"),
                     find<decltype(platform::width)>(lib, "imx_image_get_width"),
                     find<decltype(platform::morph)>(lib, "imx_morph"),
                     find<decltype(platform::segment)>(lib, "imx_segment")};
    ASSERT_TRUE(p.create && p.remove && p.set_pixel && p.xpos && p.width && p.morph && p.segment);

    // What a child sends back: counts, then the results, then a problem.
    auto sweep_step = [&](long long k) {
        return [&p, k] {
            std::string results, problem;
            int failed_calls = 0;
            ctl().start(k);
            std::thread fresh([&] {
                ctl().count_thread(1);
                results = rounds(p, &failed_calls, &problem);
            });
            fresh.join();
            const failalloc::stats st = now();
            char head[96];
            std::snprintf(head, sizeof head, "%lld %lld %lld %d\n", st.count, st.failures, st.live, failed_calls);
            return head + results + '\n' + problem;
        };
    };
    struct outcome {
        long long count = 0, failures = 0, live = 0;
        int failed_calls = 0;
        std::string results, problem;
    };
    auto parse = [](const std::string &payload) {
        outcome o;
        std::sscanf(payload.c_str(), "%lld %lld %lld %d", &o.count, &o.failures, &o.live, &o.failed_calls);
        const size_t a = payload.find('\n'), b = payload.find('\n', a + 1);
        o.results = payload.substr(a + 1, b - a - 1);
        o.problem = payload.substr(b + 1);
        return o;
    };

    std::string payload, death;
    ASSERT_TRUE(failalloc::in_child(sweep_step(0), &payload, &death)) << death;
    const outcome ref = parse(payload);
    ASSERT_EQ(ref.problem, "");
    ASSERT_EQ(ref.live, 0);
    ASSERT_EQ(ref.results, "6 10+4 40+4 70+4 100+4 130+4 160+4;6 10+4 40+4 70+4 100+4 130+4 160+4;");
    int failed = 0;
    for (long long k = 1; k <= ref.count; ++k) {
        SCOPED_TRACE("allocation " + std::to_string(k) + " of " + std::to_string(ref.count));
        ASSERT_TRUE(failalloc::in_child(sweep_step(k), &payload, &death)) << death;
        const outcome o = parse(payload);
        ASSERT_EQ(o.failures, 1);
        EXPECT_EQ(o.problem, "");
        EXPECT_EQ(o.live, 0) << "blocks left after the thread ended";
        EXPECT_EQ(o.results, ref.results);
        failed += o.failed_calls;
    }
    EXPECT_GT(failed, 0);
    std::printf("%lld allocations failed in turn, %d calls failed\n", ref.count, failed);
}

} // namespace
