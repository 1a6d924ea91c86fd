// Every allocation failing in turn, as the whole process sees them: this test
// runs with the failing allocator (failalloc.c) preloaded, which also sees
// what the C and C++ runtimes allocate for the library (thread destructors,
// pthread keys, operator new in the watch registry), and a failure there must
// not abort the process either.
//
// The scene: two trackers with different parameters made on a new thread,
// the soak scene's frames around a blink (held, picked up), a split and a
// merge, the debug images on in some frames, and half of the frames analysed
// on a second new thread, whose scratch memory starts empty. For every k,
// a child process runs the scene with the k-th allocation failing: it must
// exit normally; the call that met the failure fails as documented
// (pelmora_create NULL, pelmora_analyze 0 with no callback and the tracker
// as it was, imx_image_create NULL), the same call right after works, the
// events, the blobs' masks and the debug images are those of a run without
// failure, and no block of the scene is left once its threads have ended.
// Each k in its own process also makes every first use (the registry, the
// pthread key and the storage of its value in each thread) fail once.
#include "failalloc.h"
#include "oom_scene.h"
#include "soak_scene.h"

#include "logger.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using failalloc::ctl;
using failalloc::now;
using failalloc::stats;
using failalloc::uncounted;

std::string hex(uint64_t v) {
    char b[17];
    std::snprintf(b, sizeof b, "%016llx", static_cast<unsigned long long>(v));
    return b;
}

// Word by word in four lanes: strides are multiples of 8, and the digests of
// the debug images after every frame are most of the sweep's time.
uint64_t fnv(uint64_t h, const void *p, size_t n) {
    const auto *b = static_cast<const unsigned char *>(p);
    constexpr uint64_t kPrime = 0x100000001b3ull;
    uint64_t lane[4] = {h, h ^ 1, h ^ 2, h ^ 3};
    size_t i = 0;
    for (; i + 32 <= n; i += 32)
        for (int k = 0; k < 4; ++k) {
            uint64_t w;
            std::memcpy(&w, b + i + 8 * k, sizeof w);
            lane[k] = (lane[k] ^ w) * kPrime;
            lane[k] ^= lane[k] >> 29;
        }
    for (; i < n; ++i)
        lane[0] = (lane[0] ^ b[i]) * kPrime;
    for (int k = 1; k < 4; ++k)
        lane[0] = (lane[0] ^ lane[k]) * kPrime;
    return lane[0];
}

// An image's geometry and every pixel row.
uint64_t digest(uint64_t h, const imx_image *img) {
    const int geometry[4] = {imx_image_get_xpos(img), imx_image_get_ypos(img), imx_image_get_width(img),
                             imx_image_get_height(img)};
    h = fnv(h, geometry, sizeof geometry);
    for (int c = 0; imx_image_get_type_c(img, c) >= 0; ++c) {
        int stride = 0;
        const void *p = imx_image_read_pixels_c(img, c, &stride);
        h = fnv(h, p, static_cast<size_t>(stride) * static_cast<size_t>(imx_image_get_height(img)));
    }
    return h;
}

// What the host saw of one tracker.
struct host {
    std::vector<std::string> events;
    tracker *t = nullptr;

    void add(std::string e) { events.push_back(std::move(e)); }
    static host *of(void *c) { return static_cast<host *>(c); }
    static void on_update(int id, const imx_image *m, const int *v, void *c) {
        uncounted u;
        of(c)->add(oom::recorder::text('u', id, v, 2) + ' ' + hex(digest(0, m)));
    }
    static void on_split(int id, const int *ids, int n, void *c) {
        uncounted u;
        of(c)->add(oom::recorder::text('s', id, ids, n));
    }
    static void on_merge(int id, const int *ids, int n, void *c) {
        uncounted u;
        of(c)->add(oom::recorder::text('m', id, ids, n));
    }
    static void on_remove(int id, void *c) {
        uncounted u;
        of(c)->add(oom::recorder::text('r', id, nullptr, 0));
    }
};

std::atomic<int> g_log_records{0};
void count_log(int, const char *, const char *, int, const char *) { ++g_log_records; }

// One run of the scene, on the thread that calls it and one more.
struct scene {
    host hosts[2];
    std::string problem; // the first, empty when none
    int failed_creates = 0, failed_masks = 0, failed_frames = 0, held_seen = 0;

    // Noted without counted allocations, so that noting cannot fail.
    void fault(const char *what, int64_t f = -1) {
        uncounted u;
        if (problem.empty())
            problem = f < 0 ? std::string(what) : std::string(what) + ", frame " + std::to_string(f);
    }
    bool failed_since(const stats &before) { return now().failures > before.failures; }

    tracker *create(host &h, const pelmora_param *p) {
        for (int attempt = 0; attempt < 2; ++attempt) {
            const stats before = now();
            const int watches = imx_watch_count();
            h.t = pelmora_create(host::on_update, host::on_split, host::on_merge, host::on_remove, &h, p);
            if (h.t) {
                if (imx_watch_count() != watches + 9)
                    fault("a tracker made without all nine watches");
                return h.t;
            }
            ++failed_creates;
            if (!failed_since(before))
                fault("pelmora_create gave NULL with memory");
        }
        fault("pelmora_create failed twice");
        return nullptr;
    }

    imx_image *mask(int64_t f) {
        for (int attempt = 0; attempt < 2; ++attempt) {
            const stats before = now();
            if (imx_image *m = soak::make_frame(f))
                return m;
            ++failed_masks;
            if (!failed_since(before))
                fault("imx_image_create gave NULL with memory");
        }
        fault("imx_image_create failed twice");
        return nullptr;
    }

    void frame(host &h, int64_t f, bool debug) {
        if (!h.t || !problem.empty())
            return;
        imx_image *m = mask(f);
        if (!m)
            return;
        imx_watch_debug = debug;
        oom::snapshot before_state;
        size_t before_events;
        {
            uncounted u;
            before_state = oom::take(h.t);
            before_events = h.events.size();
        }
        const stats before = now();
        int r = pelmora_analyze(h.t, m);
        if (r == 0) {
            ++failed_frames;
            uncounted u;
            if (!failed_since(before))
                fault("pelmora_analyze gave 0 with memory", f);
            if (!(oom::take(h.t) == before_state))
                fault("a failed frame changed the tracker", f);
            if (h.events.size() != before_events)
                fault("a failed frame made callbacks", f);
        }
        if (r == 0 && pelmora_analyze(h.t, m) != 1)
            fault("the frame failed twice", f);
        imx_image_delete(m);
        uncounted u;
        if (!tracker_invariants(h.t))
            fault("tracker invariants broken", f);
        held_seen += h.t->held.count > 0;
        if (debug && h.t->object) {
            uint64_t d = 0;
            for (const imx_image *img : {h.t->object, h.t->velocity, h.t->trace})
                d = digest(d, img);
            std::string e(1, 'd');
            e += hex(d);
            h.add(std::move(e));
        }
    }

    void frames(int64_t from, int64_t to) {
        for (int64_t f = from; f <= to; ++f)
            for (host &h : hosts)
                frame(h, f, f % 3 != 0);
    }

    void run() {
        const pelmora_param second{5, 3, 1, 2, 0.25f};
        create(hosts[0], nullptr);
        create(hosts[1], &second);
        frames(47, 57); // a blink: lost four frames, held, picked up
        {
            uncounted u;
            std::thread fresh([this] {
                ctl().count_thread(1);
                frames(98, 102);  // breaks in two
                frames(148, 152); // and joins again
            });
            fresh.join();
        }
        frames(153, 154);
        imx_watch_debug = 0;
        for (host &h : hosts)
            pelmora_delete(h.t);
    }
};

// What a child reports through its pipe; the reference child adds its events.
struct report {
    long long count, failures, live;
    int failed_creates, failed_masks, failed_frames, held_seen, log_records;
    char problem[200];
};

std::string events_text(const scene &s) {
    std::string text;
    for (int i = 0; i < 2; ++i)
        for (const std::string &e : s.hosts[i].events)
            text += std::to_string(i) + ':' + e + '\n';
    return text;
}

// Runs the scene in a child process with the k-th allocation failing.
// `reference`: the events of a run without failure, compared in the child;
// empty for that run itself, whose events come back in `events`.
bool run_child(long long k, const std::string &reference, report *out, std::string *events, std::string *death) {
    std::string payload;
    const bool ok = failalloc::in_child(
        [&] {
            logger_reporter = count_log;
            // With 32 keys taken first, the library's pthread key lies past
            // the ones a thread has room for, and setting it allocates.
            for (int i = 0; i < 32; ++i) {
                pthread_key_t key;
                pthread_key_create(&key, nullptr);
            }
            report r{};
            scene s;
            ctl().start(k);
            std::thread first([&s] {
                ctl().count_thread(1);
                s.run();
            });
            first.join();
            const stats st = now();
            r.count = st.count;
            r.failures = st.failures;
            r.live = st.live;
            r.failed_creates = s.failed_creates;
            r.failed_masks = s.failed_masks;
            r.failed_frames = s.failed_frames;
            r.held_seen = s.held_seen;
            r.log_records = g_log_records;
            std::string text = events_text(s);
            if (s.problem.empty() && !reference.empty() && text != reference) {
                size_t i = 0;
                while (i < text.size() && i < reference.size() && text[i] == reference[i])
                    ++i;
                const size_t line = reference.rfind('\n', i == 0 ? 0 : i - 1);
                s.problem = "events differ from the run without failure at: " +
                            text.substr(line == std::string::npos ? 0 : line + 1, 60);
            }
            std::snprintf(r.problem, sizeof r.problem, "%s", s.problem.c_str());
            std::string out(reinterpret_cast<const char *>(&r), sizeof r);
            if (reference.empty())
                out += text;
            return out;
        },
        &payload, death);
    if (!ok)
        return false;
    if (payload.size() < sizeof(report)) {
        *death = "short report";
        return false;
    }
    std::memcpy(out, payload.data(), sizeof(report));
    if (events)
        *events = payload.substr(sizeof(report));
    return true;
}

TEST(InterposedAllocator, EveryAllocationFailsInTurn) {
    ASSERT_TRUE(ctl().loaded()) << failalloc::kNotLoaded;
    report ref{};
    std::string reference, death;
    ASSERT_TRUE(run_child(0, "", &ref, &reference, &death)) << death;
    ASSERT_STREQ(ref.problem, "");
    ASSERT_EQ(ref.failures, 0);
    ASSERT_EQ(ref.live, 0) << "blocks left by a run without failure";
    ASSERT_EQ(ref.log_records, 0);
    ASSERT_GT(ref.held_seen, 0);
    // Both trackers report; tracks split, merge and end; debug images painted.
    for (const char *kind : {"0:u", "1:u", ":s", ":m", ":r", "0:d", "1:d"})
        EXPECT_NE(reference.find(kind), std::string::npos) << kind;

    int failed_creates = 0, failed_masks = 0, failed_frames = 0, absorbed = 0;
    for (long long k = 1; k <= ref.count; ++k) {
        SCOPED_TRACE("allocation " + std::to_string(k) + " of " + std::to_string(ref.count));
        report r{};
        ASSERT_TRUE(run_child(k, reference, &r, nullptr, &death)) << death;
        ASSERT_EQ(r.failures, 1);
        EXPECT_STREQ(r.problem, "");
        EXPECT_EQ(r.live, 0) << "blocks left after the scene's threads ended";
        EXPECT_EQ(r.log_records, 0);
        const int failed_calls = r.failed_creates + r.failed_masks + r.failed_frames;
        EXPECT_LE(failed_calls, 1) << "one failure failed several calls";
        failed_creates += r.failed_creates;
        failed_masks += r.failed_masks;
        failed_frames += r.failed_frames;
        absorbed += failed_calls == 0;
    }
    EXPECT_GT(failed_creates, 0);
    EXPECT_GT(failed_masks, 0);
    EXPECT_GT(failed_frames, ref.count / 2);
    std::printf("%lld allocations failed in turn: %d creations, %d masks, %d frames failed, %d done without\n",
                ref.count, failed_creates, failed_masks, failed_frames, absorbed);
}

} // namespace
