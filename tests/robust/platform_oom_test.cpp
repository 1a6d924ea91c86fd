// Running out of memory inside the platform: this suite compiles the image
// library into the test and wraps malloc, calloc, realloc and free for all
// of it, so that the library's own allocations (image records, the per-thread
// scratch of morphology and labeling, the array and every image of a
// segmentation) fail one at a time. Each attempt runs in a new thread, whose
// scratch starts empty. An operation meeting a failure gives NULL or -1 (or,
// where it can do without that storage, its usual result), keeps nothing,
// and the same call right after gives the result it gives with memory; a
// tracker frame that meets such a failure is undone and given again, with
// the events of a run without failure.
#include "oom_scene.h"

#include "imx.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

struct alloc_state {
    bool counting = false;
    int64_t count = 0, fail_at = 0, failures = 0;
    std::set<void *> live; // blocks from counted allocations, not yet freed
};
// Never destroyed: frees at exit still reach it.
alloc_state &st() {
    static alloc_state *s = new alloc_state;
    return *s;
}

bool this_one_fails() {
    alloc_state &s = st();
    if (!s.counting)
        return false;
    if (++s.count == s.fail_at) {
        ++s.failures;
        return true;
    }
    return false;
}

} // namespace

extern "C" {
void *__real_malloc(size_t);
void *__real_calloc(size_t, size_t);
void *__real_realloc(void *, size_t);
void __real_free(void *);

void *__wrap_malloc(size_t n) {
    if (this_one_fails())
        return nullptr;
    void *p = __real_malloc(n);
    if (p && st().counting)
        st().live.insert(p);
    return p;
}
void *__wrap_calloc(size_t n, size_t size) {
    if (this_one_fails())
        return nullptr;
    void *p = __real_calloc(n, size);
    if (p && st().counting)
        st().live.insert(p);
    return p;
}
void *__wrap_realloc(void *old, size_t n) {
    if (n == 0) {
        st().live.erase(old);
        return __real_realloc(old, 0);
    }
    if (this_one_fails())
        return nullptr;
    void *p = __real_realloc(old, n);
    if (p) {
        const bool tracked = old && st().live.erase(old);
        if (tracked || st().counting)
            st().live.insert(p);
    }
    return p;
}
void __wrap_free(void *p) {
    if (p)
        st().live.erase(p);
    __real_free(p);
}
} // extern "C"

namespace {

// Runs f on a new thread and waits: the platform's per-thread scratch
// starts empty there and is freed when the thread ends.
void on_new_thread(const std::function<void()> &f) { std::thread(f).join(); }

// An image's geometry and pixels, to compare results.
std::string contents(const imx_image *img) {
    if (!img)
        return "none";
    std::string s;
    for (int v :
         {imx_image_get_xpos(img), imx_image_get_ypos(img), imx_image_get_width(img), imx_image_get_height(img)}) {
        s += std::to_string(v);
        s += ' ';
    }
    for (int c = 0; imx_image_get_type_c(img, c) >= 0; ++c) {
        int stride = 0;
        const auto *p = static_cast<const char *>(imx_image_read_pixels_c(img, c, &stride));
        s.append(p, static_cast<size_t>(stride) * imx_image_get_height(img));
    }
    return s;
}

image_ptr noise(int w, int h, double density, uint32_t seed, int x = 0, int y = 0) {
    image_ptr m(imx_image_create(x, y, IMX_TYPE_BINARY, IMX_LAYOUT_SINGLE, w, h, 0));
    std::mt19937 rng(seed);
    std::bernoulli_distribution on(density);
    for (int r = 0; r < h; ++r)
        for (int c = 0; c < w; ++c)
            if (on(rng))
                imx_image_set_pixel_c(m.get(), 0, c, r, 65536);
    return m;
}

// A diagonal band across a w x h box: segmentation keeps it as its rows'
// word spans.
image_ptr band(int w, int h, int x = 0, int y = 0) {
    image_ptr m(imx_image_create(x, y, IMX_TYPE_BINARY, IMX_LAYOUT_SINGLE, w, h, 0));
    for (int r = 0; r < h; ++r)
        for (int c = r * (w - 1) / (h - 1), e = std::min(r + 1, h - 1) * (w - 1) / (h - 1); c <= e; ++c)
            imx_image_set_pixel_c(m.get(), 0, c, r, 65536);
    return m;
}

// An image's geometry and the words of its rows, read without its plane.
std::string spans_text(const imx_image *img) {
    if (!img)
        return "failed";
    std::string s;
    for (int v :
         {imx_image_get_xpos(img), imx_image_get_ypos(img), imx_image_get_width(img), imx_image_get_height(img)}) {
        s += std::to_string(v);
        s += ' ';
    }
    for (int r = 0; r < imx_image_get_height(img); ++r) {
        int first = 0, count = 0;
        const uint64_t *w = imx_image_row_span(img, r, &first, &count);
        s += std::to_string(first) + ':';
        for (int k = 0; k < count; ++k)
            if (w[k])
                s += std::to_string(first + k) + '=' + std::to_string(w[k]) + ' ';
    }
    return s;
}

// The only region of an image, NULL unless there is exactly one.
imx_image *only_region(const imx_image *src) {
    imx_image **segs = nullptr;
    const int n = imx_segment(src, IMX_CONNECT_8, &segs, 0);
    imx_image *r = n == 1 ? segs[0] : nullptr;
    for (int i = r ? 1 : 0; i < n; ++i)
        imx_image_delete(segs[i]);
    std::free(segs);
    return r;
}

// One operation: its result as text, or "failed".
struct operation {
    const char *name;
    std::function<std::string()> run;
};

std::string image_result(imx_image *img) {
    if (!img)
        return "failed";
    std::string s = contents(img);
    imx_image_delete(img);
    return s;
}

TEST(PlatformOutOfMemory, EveryAllocationOfEachOperation) {
    const image_ptr small = noise(300, 20, 0.35, 1); // more than 1024 runs
    const image_ptr other = noise(200, 30, 0.5, 2, 50, 5);
    const image_ptr wide = band(1000, 600), wide_other = band(1000, 600, 3, 1);
    const image_ptr spans(only_region(wide.get())), spans_other(only_region(wide_other.get()));
    ASSERT_TRUE(spans && spans_other);
    int count = 0;
    imx_image_row_span(spans.get(), 300, nullptr, &count);
    ASSERT_LT(count, 16) << "kept as row spans";
    const std::vector<operation> ops = {
        {"create", [] { return image_result(imx_image_create(3, 4, IMX_TYPE_U8, IMX_LAYOUT_PLANAR3, 70, 9, 0)); }},
        {"copy", [&] { return image_result(imx_image_copy(small.get(), IMX_COPY_PIXELS, 0)); }},
        {"closing 5, rows ORed directly",
         [&] { return image_result(imx_morph(small.get(), IMX_SHAPE_SQUARE, IMX_MORPH_CLOSE, 5, 0)); }},
        {"opening 9, van Herk rows",
         [&] { return image_result(imx_morph(small.get(), IMX_SHAPE_SQUARE, IMX_MORPH_OPEN, 9, 0)); }},
        {"closing 131, long row shifts",
         [&] { return image_result(imx_morph(small.get(), IMX_SHAPE_SQUARE, IMX_MORPH_CLOSE, 131, 0)); }},
        {"AND", [&] { return image_result(imx_logic_double(small.get(), other.get(), 0, 0, IMX_LOGIC_AND)); }},
        {"segmentation",
         [&] {
             imx_image **segs = reinterpret_cast<imx_image **>(uintptr_t{1});
             const int n = imx_segment(small.get(), IMX_CONNECT_8, &segs, 0);
             if (n < 0)
                 return std::string(segs ? "failed, array left set" : "failed");
             std::string s = std::to_string(n);
             for (int i = 0; i < n; ++i) {
                 s += '|';
                 s += contents(segs[i]);
                 imx_image_delete(segs[i]);
             }
             std::free(segs);
             return s;
         }},
        {"segmentation into row spans",
         [&] {
             imx_image **segs = nullptr;
             const int n = imx_segment(wide.get(), IMX_CONNECT_8, &segs, 0);
             if (n < 0)
                 return std::string(segs ? "failed, array left set" : "failed");
             std::string s = std::to_string(n);
             for (int i = 0; i < n; ++i) {
                 s += '|';
                 s += spans_text(segs[i]);
                 imx_image_delete(segs[i]);
             }
             std::free(segs);
             return s;
         }},
        {"copy of row spans",
         [&] {
             imx_image *c = imx_image_copy(spans.get(), IMX_COPY_PIXELS, 0);
             const std::string s = spans_text(c);
             imx_image_delete(c);
             return s;
         }},
        {"AND of row spans",
         [&] {
             imx_image *c = imx_logic_double(spans.get(), spans_other.get(), 0, 0, IMX_LOGIC_AND);
             const std::string s = spans_text(c);
             imx_image_delete(c);
             return s;
         }},
        {"the plane of row spans",
         [&] {
             imx_image *c = imx_image_copy(spans.get(), IMX_COPY_PIXELS, 0);
             int stride = 0;
             const std::string s = !c ? "failed" : imx_image_read_pixels_c(c, 0, &stride) ? contents(c) : "failed";
             imx_image_delete(c);
             return s;
         }},
    };
    int64_t swept = 0, absorbed = 0;
    for (const operation &op : ops) {
        SCOPED_TRACE(op.name);
        std::string reference;
        on_new_thread([&] {
            st().counting = true;
            reference = op.run();
            st().counting = false;
        });
        ASSERT_NE(reference, "failed");
        const int64_t total = st().count;
        ASSERT_TRUE(st().live.empty());
        ASSERT_GE(total, 1);
        for (int64_t k = 1; k <= total; ++k) {
            SCOPED_TRACE(k);
            st() = alloc_state{};
            st().fail_at = k;
            std::string failed, again;
            on_new_thread([&] {
                st().counting = true;
                failed = op.run();
                again = op.run();
                st().counting = false;
            });
            ASSERT_EQ(st().failures, 1);
            EXPECT_TRUE(failed == "failed" || failed == reference) << "a wrong result without memory";
            absorbed += failed == reference;
            EXPECT_TRUE(again == reference) << "the call after the failure differs";
            EXPECT_TRUE(st().live.empty()) << st().live.size() << " blocks kept";
        }
        swept += total;
        st() = alloc_state{};
    }
    std::printf("%lld platform allocations failed in turn, %lld of them done without\n",
                static_cast<long long>(swept), static_cast<long long>(absorbed));
}

// A mask kept as row spans whose plane cannot be made gives none, and the
// next request makes it.
TEST(PlatformOutOfMemory, ThePlaneOfRowSpansIsMadeOnANextRequest) {
    const image_ptr wide = band(1000, 600);
    const image_ptr spans(only_region(wide.get()));
    ASSERT_TRUE(spans);
    int count = 0;
    imx_image_row_span(spans.get(), 300, nullptr, &count);
    ASSERT_LT(count, 16) << "kept as row spans";
    int stride = -1;
    st() = alloc_state{};
    st().fail_at = 1;
    st().counting = true;
    const void *failed = imx_image_read_pixels_c(spans.get(), 0, &stride);
    const int failed_stride = stride;
    const void *again = imx_image_read_pixels_c(spans.get(), 0, &stride);
    st().counting = false;
    EXPECT_EQ(st().failures, 1);
    EXPECT_EQ(failed, nullptr);
    EXPECT_EQ(failed_stride, 0);
    EXPECT_TRUE(again);
    EXPECT_EQ(stride, 128);
    EXPECT_EQ(imx_image_read_pixels_c(spans.get(), 0, &stride), again) << "made once";
    EXPECT_EQ(contents(spans.get()), contents(wide.get()));
    st() = alloc_state{};
}

// The split, merge, loss and pick-up scene, with both passes and the debug
// images on in some frames, every allocation of the tracker and of the
// platform beneath it failing in turn.
oom::outcome run_scene() {
    oom::outcome o;
    on_new_thread([&] {
        const oom::hooks h{[](bool on) { st().counting = on; }, [] { return st().failures; }};
        o = oom::run(oom::split_merge_scene(), 48, 16, pelmora_param{3, 3, 0, 3, 0.5f}, h);
    });
    return o;
}

TEST(TrackerOutOfMemory, EveryAllocationDownToThePlatform) {
    st() = alloc_state{};
    const oom::outcome reference = run_scene();
    ASSERT_TRUE(reference.consistent);
    ASSERT_EQ(reference.failed_frame, -1);
    const int64_t total = st().count;
    ASSERT_TRUE(st().live.empty());
    // The scene splits, merges and ends tracks.
    for (char kind : {'s', 'm', 'r'})
        EXPECT_TRUE(std::any_of(reference.events.begin(), reference.events.end(), [&](const std::string &e) {
            return e[0] == kind;
        })) << kind;
    int failed_frames = 0;
    for (int64_t k = 1; k <= total; ++k) {
        SCOPED_TRACE(k);
        st() = alloc_state{};
        st().fail_at = k;
        const oom::outcome o = run_scene();
        ASSERT_EQ(st().failures, 1);
        EXPECT_TRUE(o.consistent);
        EXPECT_TRUE(st().live.empty()) << st().live.size() << " blocks kept";
        EXPECT_EQ(o.events, reference.events);
        failed_frames += o.failed_frame >= 0;
    }
    EXPECT_GT(failed_frames, total / 2);
    std::printf("%lld tracker and platform allocations failed in turn, %d of them failing their frame\n",
                static_cast<long long>(total), failed_frames);
    st() = alloc_state{};
}

} // namespace
