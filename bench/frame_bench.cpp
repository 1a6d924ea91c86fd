// pelmora-bench-frame: the whole frame, pelmora_analyze with its default
// parameters and all four callbacks set, against OpenCV's clean-up and
// labeling on the same masks in the same run.
//
// Scenarios (--scenario, comma-separated, default all but callgrind):
//   frame      real MOG2 masks of a street video at three sizes: the tracker
//              with the debug flag clear and set, its platform clean-up and
//              labeling alone, OpenCV single-threaded and on all cores, and
//              the memory floors;
//   blobs      synthetic masks of 100, 1000 and 10000 small moving blobs that
//              merge and split, at constant density: time per blob;
//   streams    one tracker per thread on 1, 2, 4 and all cores;
//   memory     heap calls per frame in the steady state, live and peak heap;
//   stripes    diagonal stripes of motion whose boxes all meet one another,
//              against real masks of the same size: time and peak heap;
//   callgrind  a fixed sequence for scripts/callgrind.sh, marked with
//              callgrind client requests.
// Every timed tracker run is checked: one report per region OpenCV finds,
// and the same events with and without the debug flag.
#include "alloc_count.h"
#include "bench_common.h"
#include "pelmora.h"

#include <opencv2/core.hpp>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
// Read as a value, not only tested for being defined: the callgrind scenario prints a note when it
// is 0.
#define PELMORA_HAVE_CALLGRIND 1
#else
#define CALLGRIND_START_INSTRUMENTATION
#define CALLGRIND_STOP_INSTRUMENTATION
#define CALLGRIND_ZERO_STATS
// The cast to void uses the argument, so a build without the header gives no warning about an
// unused value.
#define CALLGRIND_DUMP_STATS_AT(name) ((void)(name))
#define PELMORA_HAVE_CALLGRIND 0
#endif

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

// One table column: `f` of every result, in order.
template <typename Result, typename F>
std::vector<double> column(const std::vector<Result> &results, F f) {
    // Rows of the result tables are built this way: one value per result, in the same order as the
    // table's column titles.
    std::vector<double> v;
    for (const Result &r : results)
        v.push_back(f(r));
    return v;
}

using clock_type = std::chrono::steady_clock;
constexpr int64_t kFrameNs = 40'000'000; // 25 frames per second

double ms_since(clock_type::time_point start) {
    return std::chrono::duration<double, std::milli>(clock_type::now() - start).count();
}

// The defaults of a run without arguments; parse overwrites just the fields whose options are
// given.
struct options {
    std::string video = bench::kVideo;
    std::vector<std::string> scenarios = {"frame", "blobs", "streams", "memory", "stripes"};
    int skip = 50;
    int frames = 30;
    int reps = 5;
    int cv_reps = 3;
    std::vector<cv::Size> sizes = {{768, 576}, {1920, 1080}, {3840, 2160}};
    bool sizes_given = false; // the callgrind scenario's size then
    std::vector<int> blob_counts = {100, 1000, 10000};
    std::vector<int> threads; // empty: 1, 2, 4 and all cores
    int stream_frames = 400;
    std::vector<cv::Size> stripe_sizes = {{3840, 2160}};
    int stripe_frames = 8;
};

[[noreturn]] void usage() {
    std::fprintf(stderr,
                 "usage: pelmora-bench-frame [--scenario frame,blobs,streams,memory,stripes,callgrind|all]\n"
                 "         [--video PATH] [--skip N] [--frames N] [--reps N] [--cv-reps N] [--sizes WxH,...]\n"
                 "         [--blobs N,...] [--threads N,...] [--stream-frames N]\n"
                 "         [--stripe-sizes WxH,...] [--stripe-frames N]\n");
    std::exit(2);
}

// Empty items are skipped by split_list, so "1,,4" gives 1 and 4. An item that atoi reads as 0 or
// less, plain text included, ends the program with the usage text.
std::vector<int> int_list(const char *v) {
    std::vector<int> out;
    for (const std::string &s : bench::split_list(v)) {
        const int n = std::atoi(s.c_str());
        if (n <= 0)
            usage();
        out.push_back(n);
    }
    return out;
}

// Options come in pairs of name and value, so a name without a value ends in usage, as does an
// unknown name. Single numbers below their minimum are raised to it instead of refused. The
// minimum of 2 for frames and stripe frames matters: later code divides by the number of frames
// less one.
options parse(int argc, char **argv) {
    options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (i + 1 >= argc)
            usage();
        const char *v = argv[++i];
        if (a == "--scenario") {
            o.scenarios = bench::split_list(v);
            // "all" is understood only on its own. In a list such as "all,blobs" it stays as it
            // is, and main's check of the names refuses it.
            if (o.scenarios.size() == 1 && o.scenarios[0] == "all")
                o.scenarios = {"frame", "blobs", "streams", "memory", "stripes"};
        } else if (a == "--video")
            o.video = v;
        else if (a == "--skip")
            o.skip = std::max(0, std::atoi(v));
        else if (a == "--frames")
            o.frames = std::max(2, std::atoi(v));
        else if (a == "--reps")
            o.reps = std::max(1, std::atoi(v));
        else if (a == "--cv-reps")
            o.cv_reps = std::max(1, std::atoi(v));
        else if (a == "--blobs")
            o.blob_counts = int_list(v);
        else if (a == "--threads")
            o.threads = int_list(v);
        else if (a == "--stream-frames")
            o.stream_frames = std::max(1, std::atoi(v));
        else if (a == "--stripe-frames")
            o.stripe_frames = std::max(2, std::atoi(v));
        else if (a == "--stripe-sizes") {
            if (!bench::size_list(v, o.stripe_sizes))
                usage();
        } else if (a == "--sizes") {
            // Records that the sizes came from the user: the default list starts with 768x576,
            // while callgrind without --sizes runs at 1920x1080.
            o.sizes_given = true;
            if (!bench::size_list(v, o.sizes))
                usage();
        } else
            usage();
    }
    return o;
}

// Uses the first processor's entry. The text after the colon starts two characters on, past the
// colon and the blank; systems whose file has no such line give "unknown CPU".
std::string cpu_model() {
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("model name", 0) == 0) {
            const size_t c = line.find(':');
            return c == std::string::npos ? line : line.substr(c + 2);
        }
    return "unknown CPU";
}

// Reads one value of the process status, which the kernel gives in kB. The colon must follow the
// key directly, so a key that is the start of a longer name does not match. atol skips the blanks
// before the number and stops at the unit; -1 means that the key was not found.
long status_kb(const char *key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const size_t n = std::strlen(key);
    while (std::getline(in, line))
        if (line.compare(0, n, key) == 0 && line.size() > n && line[n] == ':')
            return std::atol(line.c_str() + n + 1);
    return -1;
}

// Counts for the calling thread alone, so the streams scenario can take a difference in each
// worker without seeing the others' faults.
long minor_faults() {
    rusage u{};
    getrusage(RUSAGE_THREAD, &u);
    return u.ru_minflt;
}

// ---- The host: callbacks doing the least a host does -------------------

struct host {
    // id_sum mixes in ids and a bit of the velocity, so two runs can differ here even when their
    // counts agree. split and merged add up the lengths of the lists, not the number of callbacks.
    int64_t id_sum = 0, updates = 0, merged = 0, split = 0, removed = 0;
    // Compares every field; frame_size relies on it to tell whether the debug flag changed the
    // events.
    bool operator==(const host &) const = default;
};

// The low bit of the velocity is 0 or 1 for negative values too, so reading it makes the host
// touch the array without letting the sum run away.
void on_update(int id, const imx_image *, const int *velocity, void *context) {
    auto *h = static_cast<host *>(context);
    h->id_sum += id + (velocity[0] & 1);
    ++h->updates;
}
// Reads the last entry of the list, so it needs a count of at least 1.
void on_split(int id, const int *ids, int count, void *context) {
    auto *h = static_cast<host *>(context);
    h->id_sum += id + ids[count - 1];
    h->split += count;
}
void on_merge(int id, const int *ids, int count, void *context) {
    auto *h = static_cast<host *>(context);
    h->id_sum += id + ids[count - 1];
    h->merged += count;
}
void on_remove(int id, void *context) {
    auto *h = static_cast<host *>(context);
    h->id_sum += id;
    ++h->removed;
}

// A tracker with the default parameters, fed masks 40 ms apart. The mask's
// timestamp is set before the call, outside the timed region.
struct feed {
    // The tracker gets this member's address as its callback context. That is why a feed must not
    // be copied or moved, and why events has to live until the destructor has deleted the tracker.
    host events;
    tracker *t;
    // Advances by one frame period on every call, also when the same mask comes round again, so
    // the tracker sees time move forward however the sequence is played.
    int64_t next_time = 1'000'000'000;
    feed() : t(pelmora_create(on_update, on_split, on_merge, on_remove, &events, nullptr)) {
        if (!t) {
            std::fprintf(stderr, "pelmora_create failed\n");
            std::exit(1);
        }
    }
    feed(const feed &) = delete;
    feed &operator=(const feed &) = delete;
    ~feed() { pelmora_delete(t); }

    // Milliseconds of one pelmora_analyze.
    double analyze(imx_image *mask) {
        imx_image_set_time(mask, next_time);
        next_time += kFrameNs;
        const auto start = clock_type::now();
        const int ok = pelmora_analyze(t, mask);
        const double ms = ms_since(start);
        // A refused frame stops the whole benchmark; otherwise its short time would enter the mean
        // as if it were a real frame.
        if (!ok) {
            std::fprintf(stderr, "pelmora_analyze rejected a frame\n");
            std::exit(1);
        }
        return ms;
    }
};

// Frame k of a sequence of n played forward, then backward, and so on, so
// that motion stays continuous however long the run.
int ping_pong(int k, int n) {
    // One frame would make the period 0, and the modulo below would divide by zero.
    if (n == 1)
        return 0;
    // The two end frames are not played twice. For n = 4 the period is 6, and k = 0, 1, 2, ...
    // gives 0, 1, 2, 3, 2, 1, 0, 1; k = 4 comes out as 6 - 4 = 2.
    const int period = 2 * (n - 1);
    const int m = k % period;
    return m < n ? m : period - m;
}

// One run: a new tracker fed the whole sequence, every call timed. Result:
// ms per frame, the mean over the sequence; the events go to *events.
double analyze_run(const std::vector<imx_image *> &seq, bool debug, host *events) {
    // A new tracker per run, so no run inherits tracks from the one before. Creating and deleting
    // it stay out of the sum, which adds up only the times feed::analyze returns.
    feed fd;
    // The flag is global to the process. It goes back to 0 after the loop, so whichever runner
    // takes the next turn starts with it clear.
    imx_watch_debug = debug ? 1 : 0;
    double sum = 0;
    for (imx_image *mask : seq)
        sum += fd.analyze(mask);
    imx_watch_debug = 0;
    if (events)
        *events = fd.events;
    return sum / static_cast<double>(seq.size());
}

using bench::cv_pipeline;
using bench::interleaved;
using bench::packed_sequence;
using bench::per_frame;

// ---- Table printing -----------------------------------------------------

struct table {
    // Header and rows print the label at the same width and each value 13 characters wide, so that
    // they line up. A custom format has to keep to this: " %12.4f" is 1 + 12, and " %11.1fx" is 1
    // + 11 + 1.
    std::vector<std::string> columns;
    int label_width = 52;
    void header(const char *title) const {
        std::printf("  %-*s", label_width, title);
        for (const std::string &c : columns)
            std::printf(" %12s", c.c_str());
        std::printf("\n");
    }
    // The format is applied to one double at a time and must hold exactly one conversion for it.
    // The note is printed once, after the last column.
    void row(const std::string &label, const std::vector<double> &v, const char *format = " %12.4f",
             const char *note = "") const {
        std::printf("  %-*s", label_width, label.c_str());
        for (double x : v)
            std::printf(format, x);
        std::printf("%s\n", note);
    }
    void text_row(const std::string &label, const std::vector<std::string> &v, const char *note = "") const {
        std::printf("  %-*s", label_width, label.c_str());
        for (const std::string &x : v)
            std::printf(" %12s", x.c_str());
        std::printf("%s\n", note);
    }
};

std::string size_name(cv::Size s) { return std::to_string(s.width) + "x" + std::to_string(s.height); }

// ---- Scenario: the whole frame -----------------------------------------

struct frame_result {
    // One column of the frame table. density is a share from 0 to 1 and blobs a mean count; the
    // other fields are ms per frame.
    double density = 0, blobs = 0;
    double memcpy8 = 0, import = 0, stream = 0, pipeline = 0, off = 0, on = 0;
    // The _portable fields are timed with the clean-up path set to 0, pipeline_calls through the
    // separate platform calls.
    double pipeline_portable = 0, off_portable = 0, pipeline_calls = 0;
    double cv1 = 0, cv1_bbdt = 0, cvn = 0, cvn_bbdt = 0;
};

std::vector<cv::Mat> sized_masks(const std::vector<cv::Mat> &source, cv::Size size) {
    std::vector<cv::Mat> out;
    for (const cv::Mat &m : source)
        out.push_back(bench::scaled(m, size));
    return out;
}

// Measures one size in three steps: check the results, time the tracker and the floors, time
// OpenCV. A failed check returns false before anything is timed, so the table never shows speeds
// of runs whose results disagree.
bool frame_size(const std::vector<cv::Mat> &source, cv::Size size, const options &o, int cv_threads,
                frame_result *res) {
    const std::vector<cv::Mat> masks = sized_masks(source, size);
    const int n = static_cast<int>(masks.size());
    const packed_sequence seq(masks);

    // What is timed, checked: OpenCV's region count, the platform's, and one
    // report per region from the tracker, with the same events either way
    // the debug flag stands.
    cv::setNumThreads(1);
    // Shared by the checks and the timed OpenCV runs, so its structuring elements and output
    // buffers are already there when the timing starts.
    cv_pipeline cvp;
    int64_t regions = 0;
    for (int f = 0; f < n; ++f) {
        // Both OpenCV algorithms and the platform must find the same number of regions in every
        // frame. A single difference ends the scenario.
        const int expected = cvp(masks[f], cv::CCL_DEFAULT);
        const int bbdt = cvp(masks[f], cv::CCL_BBDT);
        const int ours = bench::clean_and_label(seq.frames[f]);
        if (ours != expected || bbdt != expected) {
            std::fprintf(stderr, "%s frame %d: %d regions, OpenCV %d (BBDT %d)\n", size_name(size).c_str(), f, ours,
                         expected, bbdt);
            return false;
        }
        // Summed over the sequence, as the tracker's updates are, so the two totals can be
        // compared below.
        regions += expected;
        res->density += cv::countNonZero(masks[f]) / double(size.area());
    }
    res->density /= n;
    res->blobs = double(regions) / n;

    // One run each with the flag clear and set. The first must report as many updates as there are
    // regions; the second must match it in every field of host.
    host off_events, on_events;
    analyze_run(seq.frames, false, &off_events);
    analyze_run(seq.frames, true, &on_events);
    if (off_events.updates != regions || !(off_events == on_events)) {
        std::fprintf(stderr, "%s: %" PRId64 " reports for %" PRId64 " regions; debug flag %s the events\n",
                     size_name(size).c_str(), off_events.updates, regions,
                     off_events == on_events ? "keeps" : "changes");
        return false;
    }

    // Floors: the 8-bit mask copied once; the packed mask streamed as the
    // clean-up touches it (the copy and four dilation passes, each one read
    // and one write, and one read for the labeling).
    cv::Mat out8(size, CV_8U);
    imx_image *dst = imx_image_create(0, 0, IMX_TYPE_BINARY, IMX_LAYOUT_SINGLE, size.width, size.height, 0);
    int stride = 0;
    // Called for the stride alone. The stride is in bytes, so times the height it gives the size
    // of one packed frame.
    imx_image_read_pixels_c(seq.frames[0], 0, &stride);
    const size_t bytes = static_cast<size_t>(stride) * size.height;
    // Scratch buffers of 64-bit words, allocated once here, so the timed loop below copies into
    // memory that exists already.
    std::vector<uint64_t> a(bytes / 8), b(bytes / 8);
    // Writing to a volatile makes the result of the read count, so the compiler cannot drop the
    // loop that produces it.
    volatile uint64_t sink = 0;
    // The clean-up's portable path beside the one the processor picks.
    const int picked = imx_clean_path(-1);
    // Wraps a runner so that it switches to path 0 only for its own turn and then puts the earlier
    // path back. Without that, the runners that follow it in the round would be timed on the
    // portable path too.
    auto portable = [picked](std::function<double()> run) {
        return [picked, run = std::move(run)] {
            imx_clean_path(0);
            const double ms = run();
            imx_clean_path(picked);
            return ms;
        };
    };
    // The results come back in the order of this list, and the assignments below pick them by
    // index 0 to 8. A new runner belongs at the end, or those indices must change with it.
    const std::vector<double> ours = interleaved(
        o.reps,
        {[&] { return analyze_run(seq.frames, false, nullptr); },
         [&] { return analyze_run(seq.frames, true, nullptr); },
         per_frame(n, [&](int f) { bench::clean_and_label(seq.frames[f]); }),
         per_frame(n, [&](int f) { std::memcpy(out8.data, masks[f].data, static_cast<size_t>(size.area())); }),
         per_frame(n, [&](int f) { imx_image_import_u8(dst, masks[f].data, static_cast<int>(masks[f].step)); }),
         per_frame(n,
                   [&](int f) {
                       int s = 0;
                       // The first of the five copies. The four passes then go a to b, b to a, a
                       // to b, b to a, so the data ends in a, which the loop after them reads.
                       std::memcpy(a.data(), imx_image_read_pixels_c(seq.frames[f], 0, &s), bytes);
                       for (int pass = 0; pass < 4; ++pass) {
                           if (pass % 2 == 0)
                               std::memcpy(b.data(), a.data(), bytes);
                           else
                               std::memcpy(a.data(), b.data(), bytes);
                       }
                       // ORs all the words together, so each one has to be loaded, at little cost
                       // beside the memory access itself.
                       uint64_t acc = 0;
                       for (uint64_t w : a)
                           acc |= w;
                       sink = sink + acc;
                   }),
         portable([&] { return analyze_run(seq.frames, false, nullptr); }),
         portable(per_frame(n, [&](int f) { bench::clean_and_label(seq.frames[f]); })),
         per_frame(n, [&](int f) { bench::clean_and_label_by_calls(seq.frames[f]); })});
    // Deleted only now because the import runner writes to it by reference in every round.
    imx_image_delete(dst);
    res->off_portable = ours[6];
    res->pipeline_portable = ours[7];
    res->pipeline_calls = ours[8];
    res->off = ours[0];
    res->on = ours[1];
    res->pipeline = ours[2];
    res->memcpy8 = ours[3];
    res->import = ours[4];
    res->stream = ours[5];

    auto cv_run = [&](int threads, int algorithm) {
        return per_frame(n, [&, threads, algorithm](int f) {
            // The thread count is global to OpenCV and the four runners take turns, so each one
            // sets its own at the start of every pass. The call falls inside the timed loop, once
            // per pass.
            if (f == 0)
                cv::setNumThreads(threads);
            cvp(masks[f], algorithm);
        });
    };
    // OpenCV has its own number of repetitions, 3 against 5 by default. The order here fixes the
    // indices 0 to 3 read below.
    const std::vector<double> theirs = interleaved(o.cv_reps, {cv_run(1, cv::CCL_DEFAULT), cv_run(1, cv::CCL_BBDT),
                                                               cv_run(cv_threads, cv::CCL_DEFAULT),
                                                               cv_run(cv_threads, cv::CCL_BBDT)});
    // The last runner may have left several threads set; what follows starts from one again.
    cv::setNumThreads(1);
    res->cv1 = theirs[0];
    res->cv1_bbdt = theirs[1];
    res->cvn = theirs[2];
    res->cvn_bbdt = theirs[3];
    return true;
}

// Measures every size first and prints afterwards, so a failed check at one size leaves no
// half-filled table.
bool scenario_frame(const std::vector<cv::Mat> &source, const options &o, int cv_threads) {
    std::vector<frame_result> res(o.sizes.size());
    table t;
    for (size_t i = 0; i < o.sizes.size(); ++i) {
        t.columns.push_back(size_name(o.sizes[i]));
        if (!frame_size(source, o.sizes[i], o, cv_threads, &res[i]))
            return false;
    }
    // Takes a pointer to a member, so one lambda serves every plain row.
    auto col = [&](double frame_result::*m) {
        std::vector<double> v;
        for (const frame_result &r : res)
            v.push_back(r.*m);
        return v;
    };
    // Works out the quotient per size from that size's own results. Both arguments are functions,
    // so a numerator can also be the smaller of two fields.
    auto ratio = [&](auto num, auto den) {
        std::vector<double> v;
        for (const frame_result &r : res)
            v.push_back(num(r) / den(r));
        return v;
    };
    const std::string nt = std::to_string(cv_threads) + "T";
    std::printf(
        "\nwhole frame: MOG2 masks of %s, frames %d..%d, nearest-neighbour scaled; ms per frame = mean "
        "over the sequence, median of %d interleaved runs (OpenCV %d); checked: one report per OpenCV region, same "
        "events with the debug flag\n",
        o.video.c_str(), o.skip, o.skip + static_cast<int>(source.size()) - 1, o.reps, o.cv_reps);
    t.header("ms per frame");
    {
        std::vector<std::string> v;
        for (const frame_result &r : res) {
            char b[32];
            // The share as a percentage: 0.0123 prints as 1.23%.
            std::snprintf(b, sizeof b, "%.2f%%", 100 * r.density);
            v.push_back(b);
        }
        t.text_row("pixels set", v);
    }
    t.row("regions (blobs) per frame", col(&frame_result::blobs), " %12.1f");
    t.row("memcpy of the 8-bit mask (floor)", col(&frame_result::memcpy8));
    t.row("import_u8 8-bit -> packed (outside the frame)", col(&frame_result::import));
    t.row("packed mask streamed: 5 copies + 1 read", col(&frame_result::stream));
    // The same query as in frame_size, used here only to name the path in the labels; 1 is shown
    // as AVX2 and everything else as portable.
    const std::string path = imx_clean_path(-1) == 1 ? "AVX2" : "portable";
    t.row("pelmora clean-up + labeling, one pass, " + path, col(&frame_result::pipeline));
    t.row("pelmora clean-up + labeling, one pass, portable", col(&frame_result::pipeline_portable));
    t.row("pelmora clean-up + labeling, separate calls", col(&frame_result::pipeline_calls));
    t.row("pelmora_analyze, debug flag clear, " + path, col(&frame_result::off));
    t.row("pelmora_analyze, debug flag clear, portable", col(&frame_result::off_portable));
    t.row("pelmora_analyze, debug flag set", col(&frame_result::on));
    t.row("OpenCV 1T close 9 + open 3 + CCL default", col(&frame_result::cv1));
    t.row("OpenCV 1T close 9 + open 3 + CCL_BBDT", col(&frame_result::cv1_bbdt));
    t.row("OpenCV " + nt + " close 9 + open 3 + CCL default", col(&frame_result::cvn));
    t.row("OpenCV " + nt + " close 9 + open 3 + CCL_BBDT", col(&frame_result::cvn_bbdt));
    std::printf("  ratios (pelmora_analyze with the debug flag clear, one core)\n");
    // The denominator of the OpenCV rows, which therefore say how many times longer OpenCV takes.
    // In the memcpy row it is the numerator, and there lower is better.
    auto off = [](const frame_result &r) { return r.off; };
    t.row("OpenCV 1T default / pelmora_analyze", ratio([](const frame_result &r) { return r.cv1; }, off), " %11.1fx",
          "   target >= 30x");
    t.row("fastest OpenCV 1T / pelmora_analyze",
          ratio([](const frame_result &r) { return std::min(r.cv1, r.cv1_bbdt); }, off), " %11.1fx",
          "   target >= 15x");
    t.row("fastest OpenCV " + nt + " / pelmora_analyze",
          ratio([](const frame_result &r) { return std::min(r.cvn, r.cvn_bbdt); }, off), " %11.1fx",
          "   target > 1x");
    t.row("pelmora_analyze / memcpy of the 8-bit mask", ratio(off, [](const frame_result &r) { return r.memcpy8; }),
          " %11.1fx", "   target <= 1.5x");
    t.row("the same, portable clean-up",
          ratio([](const frame_result &r) { return r.off_portable; },
                [](const frame_result &r) { return r.memcpy8; }),
          " %11.1fx", "   target <= 1.5x");
    t.row("debug set / debug clear", ratio([](const frame_result &r) { return r.on; }, off), " %11.1fx");
    t.row("clean-up + labeling / packed stream",
          ratio([](const frame_result &r) { return r.pipeline; }, [](const frame_result &r) { return r.stream; }),
          " %11.1fx", "   target <= 3x");
    t.row("the same, portable clean-up",
          ratio([](const frame_result &r) { return r.pipeline_portable; },
                [](const frame_result &r) { return r.stream; }),
          " %11.1fx");
    t.row("the same, separate calls",
          ratio([](const frame_result &r) { return r.pipeline_calls; },
                [](const frame_result &r) { return r.stream; }),
          " %11.1fx");
    // A difference, not a quotient: dividing by 1.0 lets it go through the same lambda. It is the
    // time of pelmora_analyze beyond the clean-up and labeling.
    t.row("tracker stages (analyze - clean-up + labeling)",
          ratio([](const frame_result &r) { return r.off - r.pipeline; }, [](const frame_result &) { return 1.0; }),
          " %12.4f", "   ms");
    return true;
}

// ---- Synthetic blobs ----------------------------------------------------

// Blobs in cells of kCell pixels, one cell per blob: three cells in four
// hold one blob circling its centre, the fourth a pair that drifts together
// until the closing joins it, then apart again (merges and splits). Cells
// are far enough apart that neighbours never join.
constexpr int kCell = 40;

// gx times gy is the number of cells, and cell i lies in column i % gx and row i / gx.
struct blob_scene {
    int gx, gy;
    struct cell {
        bool pair;
        // Used by single blobs only; a pair is drawn with two fixed 6x8 rectangles.
        int w, h;
        double phase, speed;
    };
    std::vector<cell> cells;
};

blob_scene make_scene(int count) {
    blob_scene s;
    s.gy = 1;
    // Ends with the largest divisor not above the square root, so the grid is full and as near to
    // square as the count allows. 1000 cells: 25 rows of 40, a mask of 1600x1000 pixels. A prime
    // count gives a single row.
    for (int d = 1; d * d <= count; ++d)
        if (count % d == 0)
            s.gy = d;
    s.gx = count / s.gy;
    // The fixed seed gives the same scene in every run, so that times can be compared between
    // runs.
    std::mt19937 rng(12345);
    std::uniform_int_distribution<int> size(5, 9);
    std::uniform_real_distribution<double> phase(0, 2 * M_PI), speed(0.25, 0.45);
    // Items in braces are evaluated from left to right, so the draws keep their order. Pairs draw
    // a width and height too, although they do not use them, which keeps the count of draws per
    // cell equal.
    for (int i = 0; i < count; ++i)
        s.cells.push_back({i % 4 == 3, size(rng), size(rng), phase(rng), speed(rng)});
    return s;
}

// Depends on the scene and the frame number alone, with nothing carried over from frame to frame.
// The mask's size follows from the grid, so constant density means more pixels for more blobs.
cv::Mat draw_scene(const blob_scene &s, int frame) {
    cv::Mat m = cv::Mat::zeros(s.gy * kCell, s.gx * kCell, CV_8U);
    for (int i = 0; i < static_cast<int>(s.cells.size()); ++i) {
        const blob_scene::cell &c = s.cells[i];
        const int cx = (i % s.gx) * kCell + kCell / 2, cy = (i / s.gx) * kCell + kCell / 2;
        const double a = c.phase + c.speed * frame;
        if (!c.pair) {
            // At most 5 pixels from the centre plus half a blob of up to 9: it stays within 9
            // pixels of the cell's centre, which leaves 21 empty pixels to a single blob in the
            // next cell.
            const int x = cx + static_cast<int>(std::lround(5 * std::cos(a))) - c.w / 2;
            const int y = cy + static_cast<int>(std::lround(5 * std::sin(a))) - c.h / 2;
            cv::rectangle(m, cv::Rect(x, y, c.w, c.h), 255, cv::FILLED);
        } else {
            // Half the distance between the pair's centres: 3 to 12 pixels,
            // so the gap runs from touching to well beyond the closing.
            const int d = 3 + static_cast<int>(std::lround(4.5 * (1 + std::cos(a))));
            // The gap between the two rectangles is 2d - 6 pixels: 0 at d = 3, where they touch,
            // and 18 at d = 12, which a closing of 9 does not bridge.
            cv::rectangle(m, cv::Rect(cx - d - 3, cy - 4, 6, 8), 255, cv::FILLED);
            // For odd d the right one sits a row lower, so the pair is not always level.
            cv::rectangle(m, cv::Rect(cx + d - 3, cy - 4 + (d & 1), 6, 8), 255, cv::FILLED);
        }
    }
    return m;
}

// Builds and checks the sequences of all counts first, then times them together in one interleaved
// set, so that a slow spell of the machine does not fall on one count alone and distort the growth
// figures.
bool scenario_blobs(const options &o) {
    struct result {
        int count;
        cv::Size size;
        double blobs, off, pipeline;
        host events;
    };
    std::vector<result> res;
    const int frames = 32;
    // Held by pointer because a packed_sequence cannot be copied or moved, while the vector has to
    // be able to grow.
    std::vector<std::unique_ptr<packed_sequence>> seqs;
    for (int count : o.blob_counts) {
        const blob_scene scene = make_scene(count);
        auto seq = std::make_unique<packed_sequence>();
        int64_t regions = 0;
        cv::setNumThreads(1);
        cv_pipeline cvp;
        cv::Size size;
        for (int f = 0; f < frames; ++f) {
            const cv::Mat m = draw_scene(scene, f);
            size = m.size();
            seq->frames.push_back(bench::pack(m));
            const int n = bench::clean_and_label(seq->frames.back());
            // OpenCV is asked for the first four frames only. For the others the platform's own
            // count is what the tracker is checked against.
            if (f < 4 && n != cvp(m, cv::CCL_DEFAULT)) {
                std::fprintf(stderr, "%d blobs: region count differs from OpenCV\n", count);
                return false;
            }
            regions += n;
        }
        result r{count, size, double(regions) / frames, 0, 0, {}};
        analyze_run(seq->frames, false, &r.events);
        // Over the whole sequence the tracker must report one update per region, also in the
        // frames where pairs merge or split.
        if (r.events.updates != regions) {
            std::fprintf(stderr, "%d blobs: %" PRId64 " reports for %" PRId64 " regions\n", count, r.events.updates,
                         regions);
            return false;
        }
        res.push_back(r);
        seqs.push_back(std::move(seq));
    }
    std::vector<std::function<double()>> runners;
    for (const auto &seq : seqs) {
        // Points into the sequence on the heap, which stays in place until the function returns;
        // the lambdas copy the pointer, not the frames.
        const std::vector<imx_image *> *f = &seq->frames;
        runners.push_back([f] { return analyze_run(*f, false, nullptr); });
        runners.push_back(per_frame(frames, [f](int k) { bench::clean_and_label((*f)[k]); }));
    }
    const std::vector<double> ms = interleaved(o.reps, runners);
    for (size_t i = 0; i < res.size(); ++i) {
        // Two runners were added per count, the tracker first: count i has its results at 2i and
        // 2i + 1.
        res[i].off = ms[2 * i];
        res[i].pipeline = ms[2 * i + 1];
    }
    table t;
    for (const result &r : res)
        t.columns.push_back(std::to_string(r.count) + " cells");
    std::printf("\nmany blobs: synthetic masks, one %dx%d cell per blob, a quarter of them pairs that merge and "
                "split; %d frames, median of %d interleaved runs\n",
                kCell, kCell, frames, o.reps);
    t.header("per frame");
    {
        std::vector<std::string> v;
        for (const result &r : res)
            v.push_back(size_name(r.size));
        t.text_row("mask size", v);
    }
    auto col = [&](auto f) { return column(res, f); };
    t.row("blobs per frame", col([](const result &r) { return r.blobs; }), " %12.1f");
    t.row("merge + split reports per frame",
          col([&](const result &r) { return double(r.events.merged + r.events.split) / frames; }), " %12.1f");
    t.row("pelmora_analyze ms per frame", col([](const result &r) { return r.off; }));
    // Milliseconds per frame times 1000 over the blobs per frame: 0.5 ms for 1000 blobs is 0.5 us
    // each.
    t.row("us per blob: pelmora_analyze", col([](const result &r) { return 1000 * r.off / r.blobs; }));
    t.row("us per blob: clean-up + labeling", col([](const result &r) { return 1000 * r.pipeline / r.blobs; }));
    t.row("us per blob: tracker stages (the rest)",
          col([](const result &r) { return 1000 * (r.off - r.pipeline) / r.blobs; }));
    // Compares each count with the one before it in the list. 1.00x means that the time grows in
    // step with the blobs: 0.5 us per blob at 1000 cells and 0.6 at 10000 gives 1.20x. The target
    // is printed for exactly that pair of counts.
    for (size_t i = 1; i < res.size(); ++i) {
        const result &a = res[i - 1], &b = res[i];
        std::printf("  growth of us per blob, %d -> %d cells: pelmora_analyze %.2fx, tracker stages %.2fx%s\n",
                    a.count, b.count, (b.off / b.blobs) / (a.off / a.blobs),
                    ((b.off - b.pipeline) / b.blobs) / ((a.off - a.pipeline) / a.blobs),
                    a.count == 1000 && b.count == 10000 ? "   target <= 1.3x" : "");
    }
    return true;
}

// ---- Many streams -------------------------------------------------------

bool scenario_streams(const std::vector<cv::Mat> &source, const options &o) {
    // Fixed, whatever --sizes says.
    const cv::Size size{1920, 1080};
    const std::vector<cv::Mat> masks = sized_masks(source, size);
    // hardware_concurrency may return 0 when the number is unknown; that counts as one core.
    const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    std::vector<int> counts = o.threads;
    if (counts.empty()) {
        // Keeps the counts below the number of cores and then adds that number itself, so none
        // appears twice: 1, 2, 4 on four cores, and 1, 2, 4, 8 on eight.
        for (int n : {1, 2, 4})
            if (n < cores)
                counts.push_back(n);
        counts.push_back(cores);
    }
    const int frames = o.stream_frames, runs = 3;

    // Total frames per second over `threads` trackers, each on its own copy
    // of the sequence with its own starting frame.
    auto measure = [&](int threads, double *faults_per_frame, double *slowest) {
        // Returns the median rate of the runs. The two output values are overwritten in each run,
        // so they hold the last one's, as the row labels say.
        std::vector<double> fps;
        // Each thread writes only its own element, here and in `took`, and they are read after the
        // join, so no lock is needed.
        std::vector<long> faults(threads);
        for (int r = 0; r < runs; ++r) {
            std::atomic<int> ready{0};
            std::atomic<bool> go{false};
            std::vector<double> took(threads);
            std::vector<std::thread> pool;
            for (int k = 0; k < threads; ++k)
                pool.emplace_back([&, k] {
                    // The copy of its own is needed because feed::analyze stamps its time into the
                    // mask; threads sharing one sequence would write to the same images.
                    const packed_sequence seq(masks);
                    feed fd;
                    const int n = static_cast<int>(seq.frames.size());
                    // Spreads the threads over the sequence so that they do not all work on the
                    // same frame at once. With 30 frames, threads 0, 1 and 2 start at 0, 7 and 14,
                    // and thread 5 at 35 % 30 = 5.
                    const int offset = (k * 7) % n;
                    for (int f = 0; f < 4; ++f) // settle the thread's scratch
                        fd.analyze(seq.frames[ping_pong(offset + f, n)]);
                    // Reported only after the packing and the first four frames, so neither falls
                    // into the timed part.
                    ready.fetch_add(1);
                    while (!go.load(std::memory_order_acquire))
                        std::this_thread::yield();
                    // Read before the clock starts and again after it has stopped, so the calls do
                    // not count as frame time.
                    const long faults_before = minor_faults();
                    const auto start = clock_type::now();
                    for (int f = 4; f < frames + 4; ++f)
                        fd.analyze(seq.frames[ping_pong(offset + f, n)]);
                    took[k] = ms_since(start);
                    faults[k] = minor_faults() - faults_before;
                });
            // Nobody starts until all are ready; otherwise the first threads would run part of
            // their frames with the machine still partly idle. The release store below pairs with
            // the acquire load in the workers' loop.
            while (ready.load() < threads)
                std::this_thread::yield();
            go.store(true, std::memory_order_release);
            for (std::thread &th : pool)
                th.join();
            // Each thread's own rate, summed: a thread that shares its core
            // with another process slows down alone instead of setting the
            // figure for all of them; the slowest one is shown below.
            double sum = 0;
            for (double ms : took)
                sum += 1000.0 * frames / ms;
            // One rate per run. A thread that needs 200 ms for 400 frames adds 1000 * 400 / 200 =
            // 2000 frames per second to it.
            fps.push_back(sum);
            *slowest = 1000.0 * frames / *std::max_element(took.begin(), took.end());
            long total = 0;
            for (long x : faults)
                total += x;
            *faults_per_frame = double(total) / (double(threads) * frames);
        }
        return bench::median(fps);
    };
    std::vector<double> fps, faults(counts.size()), slowest(counts.size());
    for (size_t i = 0; i < counts.size(); ++i)
        fps.push_back(measure(counts[i], &faults[i], &slowest[i]));

    std::printf("\nmany streams: one tracker per thread, each on its own copy of the %s masks (%d frames per "
                "thread, median of %d runs; rates are each thread's own, summed); %d cores\n",
                size_name(size).c_str(), frames, runs, cores);
    table t;
    for (int n : counts)
        t.columns.push_back(std::to_string(n) + " threads");
    t.header("");
    std::vector<double> per, scaling, efficiency;
    // The first count is the base, and its rate per thread stands for one thread when the list
    // does not begin with 1. With 1000 frames per second on 1 thread and 3600 on 4: 900 per
    // thread, scaling 3.6, efficiency 0.9.
    for (size_t i = 0; i < counts.size(); ++i) {
        per.push_back(fps[i] / counts[i]);
        scaling.push_back(fps[i] / fps[0] * counts[0]);
        efficiency.push_back(fps[i] / (fps[0] / counts[0] * counts[i]));
    }
    t.row("frames per second, all threads", fps, " %12.0f");
    t.row("frames per second per thread", per, " %12.0f");
    t.row("frames per second of the slowest thread (last run)", slowest, " %12.0f");
    t.row("scaling over one thread", scaling, " %11.2fx");
    t.row("scaling / threads", efficiency, " %12.2f", "   target >= 0.80");
    t.row("minor page faults per frame (last run)", faults, " %12.1f");
    return true;
}

// ---- Heap calls ---------------------------------------------------------

// Boxes reported in a frame, gathered without allocating inside the frame.
struct box_host : host {
    // Cleared before each frame and reserved in advance by scenario_memory, so that adding a box
    // does not show up as a heap call of the tracker.
    std::vector<cv::Rect> boxes;
};
void on_update_box(int id, const imx_image *mask, const int *velocity, void *context) {
    // Both callbacks read the same context pointer, there as a host and here as a box_host. This
    // holds as long as host is the first base and shares the object's address.
    on_update(id, mask, velocity, context);
    static_cast<box_host *>(context)->boxes.push_back(
        {imx_image_get_xpos(mask), imx_image_get_ypos(mask), imx_image_get_width(mask), imx_image_get_height(mask)});
}

bool scenario_memory(const std::vector<cv::Mat> &source, const options &o) {
    // Counts that were never made are no failure, so the program's exit code stays 0.
    if (!bench::alloc_available()) {
        std::printf("\nheap calls: not counted in this build (sanitizers own malloc)\n");
        return true;
    }
    struct result {
        double blobs = 0, pairs = 0, allocs = 0, frees = 0, reallocs = 0, kbytes = 0, faults = 0, allocs_debug = 0;
        std::vector<double> live_kb; // after each loop
        double peak_kb = 0, base_kb = 0;
    };
    // One pass to warm up and three that are counted.
    const int loops = 4;
    std::vector<result> res;
    table t;
    for (const cv::Size &size : o.sizes) {
        t.columns.push_back(size_name(size));
        const packed_sequence seq(sized_masks(source, size));
        const int n = static_cast<int>(seq.frames.size());
        result r;
        box_host h;
        // Room for about a million boxes, taken before the base is read, so neither this buffer
        // nor the next one appears in the live or peak figures.
        h.boxes.reserve(1 << 20);
        tracker *tr = pelmora_create(on_update_box, on_split, on_merge, on_remove, &h, nullptr);
        int64_t time = 1'000'000'000;
        std::vector<cv::Rect> previous;
        previous.reserve(1 << 20);
        // Read after the tracker was created: the live and peak rows show what the passes add, not
        // what creation took.
        r.base_kb = bench::alloc_snapshot().live / 1024.0;
        bench::alloc_reset_peak();
        int64_t counted_frames = 0;
        for (int loop = 0; loop < loops; ++loop) {
            for (int k = 0; k < n; ++k) {
                // The index runs on across the passes, so motion stays continuous from one to the
                // next.
                imx_image *mask = seq.frames[ping_pong(loop * n + k, n)];
                imx_image_set_time(mask, time);
                time += kFrameNs;
                h.boxes.clear();
                const long faults = minor_faults();
                // The counters are read directly around the call. Work on the boxes before and
                // after it stays out of the differences.
                const bench::alloc_counts before = bench::alloc_snapshot();
                pelmora_analyze(tr, mask);
                const bench::alloc_counts after = bench::alloc_snapshot();
                const long faults_after = minor_faults();
                if (loop == 0)
                    continue; // the first pass grows what the steady state reuses
                ++counted_frames;
                r.allocs += static_cast<double>(after.allocs - before.allocs);
                r.frees += static_cast<double>(after.frees - before.frees);
                r.reallocs += static_cast<double>(after.reallocs - before.reallocs);
                // Counts the usable size of the blocks, which can be more than was asked for, plus
                // the growth of reallocated blocks.
                r.kbytes += (after.bytes - before.bytes) / 1024.0;
                r.faults += static_cast<double>(faults_after - faults);
                r.blobs += static_cast<double>(h.boxes.size());
                // Tests every box against every box of the frame before, so the cost is the
                // product of the two counts; it runs outside the counted region. Boxes that only
                // touch share no pixel and have area 0.
                for (const cv::Rect &a : h.boxes)
                    for (const cv::Rect &b : previous)
                        r.pairs += (a & b).area() > 0;
                previous = h.boxes;
            }
            // The first pass skips the assignment above. This one gives the first counted frame
            // its predecessor.
            if (loop == 0)
                previous = h.boxes;
            r.live_kb.push_back(bench::alloc_snapshot().live / 1024.0 - r.base_kb);
        }
        // Read before the debug pass below, so the debug buffers do not raise it.
        r.peak_kb = bench::alloc_snapshot().peak_live / 1024.0 - r.base_kb;
        // Turns the sums into means per counted frame, which is three passes of n. allocs_debug
        // has its own divisor further down.
        for (double *v : {&r.blobs, &r.pairs, &r.allocs, &r.frees, &r.reallocs, &r.kbytes, &r.faults})
            *v /= static_cast<double>(counted_frames);
        // The same with the debug flag set: its line buffers.
        imx_watch_debug = 1;
        // One more pass on the same tracker, with time and frame index running on. Its first frame
        // is left out, as it sets up the buffers the others reuse, hence the division by n - 1.
        int64_t debug_allocs = 0;
        for (int k = 0; k < n; ++k) {
            imx_image *mask = seq.frames[ping_pong(loops * n + k, n)];
            imx_image_set_time(mask, time);
            time += kFrameNs;
            h.boxes.clear();
            const bench::alloc_counts before = bench::alloc_snapshot();
            pelmora_analyze(tr, mask);
            if (k > 0)
                debug_allocs += bench::alloc_snapshot().allocs - before.allocs;
        }
        imx_watch_debug = 0;
        r.allocs_debug = static_cast<double>(debug_allocs) / (n - 1);
        pelmora_delete(tr);
        res.push_back(r);
    }
    auto col = [&](auto f) { return column(res, f); };
    std::printf("\nheap calls per pelmora_analyze in the steady state (frames of passes 2..%d over the MOG2 "
                "sequence, played forward and back); counted by the benchmark's malloc interposer\n",
                loops);
    t.header("per frame");
    t.row("blobs", col([](const result &r) { return r.blobs; }), " %12.1f");
    t.row("blob pairs whose boxes share a pixel (with previous)", col([](const result &r) { return r.pairs; }),
          " %12.1f");
    t.row("allocations (malloc, calloc, realloc of NULL)", col([](const result &r) { return r.allocs; }), " %12.1f");
    // Not measured but worked out from the two rows above, as a figure to hold the measured
    // allocations against: 50 blobs and 60 pairs would give 113.
    t.row("  one per image: 3 working + blobs + pairs", col([](const result &r) { return 3 + r.blobs + r.pairs; }),
          " %12.1f", "   without the image library's block reuse");
    t.row("frees", col([](const result &r) { return r.frees; }), " %12.1f");
    t.row("reallocs of a block", col([](const result &r) { return r.reallocs; }), " %12.2f");
    t.row("KiB allocated", col([](const result &r) { return r.kbytes; }), " %12.1f");
    t.row("minor page faults", col([](const result &r) { return r.faults; }), " %12.2f");
    t.row("allocations with the debug flag set", col([](const result &r) { return r.allocs_debug; }), " %12.1f");
    for (int loop = 0; loop < loops; ++loop)
        t.row("live heap KiB since creation, after pass " + std::to_string(loop + 1),
              col([&](const result &r) { return r.live_kb[loop]; }), " %12.1f");
    t.row("peak live heap KiB during the passes", col([](const result &r) { return r.peak_kb; }), " %12.1f");
    std::printf(
        "  (live heap: the tracker's blobs, masks, pools and scratch, and the thread's reusable image blocks)\n");
    std::printf("  process: VmHWM %ld KiB, VmRSS %ld KiB (masks of every size and OpenCV included)\n",
                status_kb("VmHWM"), status_kb("VmRSS"));
    return true;
}

// ---- Diagonal stripes ----------------------------------------------------

// Stripes 6 pixels wide every 26 along x + y, moving 2 pixels a frame: every
// stripe's box meets every other's, while each stripe overlaps only its own
// successor.
cv::Mat stripes_mask(cv::Size size, int frame) {
    // The sum x + y is constant along a diagonal, and the frame number shifts it. In row 0 of
    // frame 0 the columns 0 to 5 are set, then 26 to 31; in frame 1 the second stripe has moved to
    // 24 to 29.
    cv::Mat m(size, CV_8U);
    for (int y = 0; y < size.height; ++y) {
        uint8_t *row = m.ptr<uint8_t>(y);
        for (int x = 0; x < size.width; ++x)
            row[x] = (x + y + 2 * frame) % 26 < 6 ? 255 : 0;
    }
    return m;
}

// Bytes of the words a mask image holds: its rows' spans (whole rows for a
// mask kept as its box), read without making its pixels.
double mask_bytes(const imx_image *mask) {
    // Asks each row for the number of its words only; where the span starts is not needed. A word
    // is 8 bytes: 10 rows of 2 words make 160.
    double words = 0;
    for (int r = 0, h = imx_image_get_height(mask); r < h; ++r) {
        int count = 0;
        imx_image_row_span(mask, r, nullptr, &count);
        words += count;
    }
    return 8 * words;
}

struct bytes_host : host {
    double bytes = 0;
};
void on_update_bytes(int id, const imx_image *mask, const int *velocity, void *context) {
    on_update(id, mask, velocity, context);
    static_cast<bytes_host *>(context)->bytes += mask_bytes(mask);
}

// Compares stripes, where every box meets every other, with the real masks at the same size. Each
// size is checked first, then its heap is measured, then it is timed; a failed check returns
// before the table is printed.
bool scenario_stripes(const std::vector<cv::Mat> &source, const options &o) {
    struct result {
        double blobs = 0, stripes = 0, real = 0, peak_ratio = 0, peak_mb = 0, masks_mb = 0, allocs = 0, pixels = 0,
               faults = 0;
    };
    std::vector<result> res;
    table t;
    for (const cv::Size &size : o.stripe_sizes) {
        t.columns.push_back(size_name(size));
        result r;
        r.pixels = double(size.width) * size.height;
        std::vector<cv::Mat> masks;
        for (int f = 0; f < o.stripe_frames; ++f)
            masks.push_back(stripes_mask(size, f));
        const packed_sequence seq(masks), real(sized_masks(source, size));
        int64_t regions = 0;
        for (int f = 0; f < o.stripe_frames; ++f)
            regions += bench::clean_and_label(seq.frames[f]);
        {
            cv::setNumThreads(1);
            cv_pipeline cvp;
            // Only the first frame is compared with OpenCV; the others are the same pattern
            // shifted.
            if (cvp(masks[0], cv::CCL_DEFAULT) != bench::clean_and_label(seq.frames[0])) {
                std::fprintf(stderr, "stripes %s: region count differs from OpenCV\n", size_name(size).c_str());
                return false;
            }
        }
        r.blobs = double(regions) / o.stripe_frames;

        // Checked: one report per region, and the stripes continue their
        // tracks (only one leaving at a corner ends now and then).
        host events;
        analyze_run(seq.frames, false, &events);
        // Ended tracks are limited to one per frame on average. More would mean that stripes were
        // taken for new ones instead of being followed.
        if (events.updates != regions || events.removed > o.stripe_frames) {
            std::fprintf(stderr, "stripes %s: %" PRId64 " reports for %" PRId64 " regions, %" PRId64 " ended\n",
                         size_name(size).c_str(), events.updates, regions, events.removed);
            return false;
        }

        // Peak heap of each frame after the first, against the masks alive
        // in it: the previous frame's blobs and this frame's.
        if (bench::alloc_available()) {
            // A tracker of its own with the callback that adds up mask bytes, so that this extra
            // work stays out of the timed runs further down.
            bytes_host h;
            tracker *tr = pelmora_create(on_update_bytes, on_split, on_merge, on_remove, &h, nullptr);
            // Takes out the packed masks and all else that was on the heap before the passes
            // began.
            const int64_t base = bench::alloc_snapshot().live;
            double previous = 0;
            int64_t time = 1'000'000'000;
            for (int f = 0; f < o.stripe_frames; ++f) {
                imx_image_set_time(seq.frames[f], time);
                time += kFrameNs;
                h.bytes = 0;
                // Restarted for every frame, so the peak read after the call belongs to this frame
                // and not to an earlier, larger one.
                bench::alloc_reset_peak();
                const bench::alloc_counts before = bench::alloc_snapshot();
                const long faults = minor_faults();
                pelmora_analyze(tr, seq.frames[f]);
                const long faults_after = minor_faults();
                const bench::alloc_counts after = bench::alloc_snapshot();
                // The first frame has no predecessor, so its sum of living masks would be
                // incomplete. The means divide by the frames less one for the same reason.
                if (f > 0) {
                    r.faults += double(faults_after - faults) / (o.stripe_frames - 1);
                    const double peak = double(after.peak_live - base), alive = previous + h.bytes;
                    // Keeps the frame with the highest ratio of heap to masks. Peak and mask size
                    // are stored together, so the two rows describe the same frame, which need not
                    // be the one with the largest peak.
                    if (peak / alive > r.peak_ratio) {
                        r.peak_ratio = peak / alive;
                        r.peak_mb = peak / 1048576.0;
                        r.masks_mb = alive / 1048576.0;
                    }
                    r.allocs += double(after.allocs - before.allocs) / (o.stripe_frames - 1);
                }
                previous = h.bytes;
            }
            pelmora_delete(tr);
        }

        // Frames after the first, each with a full reference list.
        auto stripes_run = [&] {
            // The first frame goes in untimed, as it meets no earlier blobs. The sum covers the
            // rest, and with 8 frames it is divided by 7.
            feed fd;
            fd.analyze(seq.frames[0]);
            double sum = 0;
            for (int f = 1; f < o.stripe_frames; ++f)
                sum += fd.analyze(seq.frames[f]);
            return sum / (o.stripe_frames - 1);
        };
        // The two take turns, so their ratio compares runs made under the same load. The run on
        // real masks averages over its whole sequence, first frame included.
        const std::vector<double> ms =
            interleaved(o.reps, {stripes_run, [&] { return analyze_run(real.frames, false, nullptr); }});
        r.stripes = ms[0];
        r.real = ms[1];
        res.push_back(r);
    }
    auto col = [&](auto f) { return column(res, f); };
    std::printf("\nstripes: pixels set where (x + y + 2f) mod 26 < 6, %d frames, every box meeting every other; "
                "against the MOG2 masks of the same size; ms per frame = mean over the frames after the first, "
                "median of %d interleaved runs\n",
                o.stripe_frames, o.reps);
    t.header("per frame");
    t.row("regions (blobs) per frame", col([](const result &r) { return r.blobs; }), " %12.1f");
    t.row("pelmora_analyze on stripes, ms", col([](const result &r) { return r.stripes; }));
    t.row("pelmora_analyze on real masks, ms", col([](const result &r) { return r.real; }));
    t.row("stripes / real masks", col([](const result &r) { return r.stripes / r.real; }), " %11.1fx",
          "   target <= 80x");
    if (bench::alloc_available()) {
        t.row("masks alive in the frame, MiB (previous + fresh)", col([](const result &r) { return r.masks_mb; }),
              " %12.1f");
        t.row("peak live heap of the tracker in the frame, MiB", col([](const result &r) { return r.peak_mb; }),
              " %12.1f");
        // Masks kept as spans are no longer most of the heap: the labeling's
        // runs and association's index are, so the bound is per pixel.
        t.row("peak heap per pixel of the frame, bytes",
              col([](const result &r) { return r.peak_mb * 1048576.0 / r.pixels; }), " %12.2f",
              "   flat: linear in the frame");
        t.row("allocations per frame", col([](const result &r) { return r.allocs; }), " %12.1f");
        t.row("minor page faults per frame", col([](const result &r) { return r.faults; }), " %12.1f");
    }
    return true;
}

// ---- Fixed scenario for callgrind ----------------------------------------

// Masks prepared uninstrumented; then one tracker plays the sequence at the
// first of --sizes given (default 1920x1080) forward (warm-up), backward (measured, debug flag clear, dump
// "debug-off"), and forward again with the debug flag set after one frame
// that makes the debug images (measured, dump "debug-on").
bool scenario_callgrind(const std::vector<cv::Mat> &source, cv::Size size) {
    const packed_sequence seq(sized_masks(source, size));
    const int n = static_cast<int>(seq.frames.size());
    // Everything before this, packing included, runs without being counted when the program is
    // started with instrumentation off.
    CALLGRIND_START_INSTRUMENTATION;
    feed fd;
    for (int k = 0; k < n; ++k)
        fd.analyze(seq.frames[k]);
    // Drops the costs of the forward pass, in which the tracker builds up its tracks and buffers,
    // so the first dump holds the backward pass alone.
    CALLGRIND_ZERO_STATS;
    for (int k = n - 1; k >= 0; --k)
        fd.analyze(seq.frames[k]);
    CALLGRIND_DUMP_STATS_AT("debug-off");
    // Set while the tracker lives on: the measured frames use the tracks built up so far, and only
    // the frame before the second reset pays for making the debug images.
    imx_watch_debug = 1;
    fd.analyze(seq.frames[0]);
    CALLGRIND_ZERO_STATS;
    // Starts at 1 because frame 0 was just used for the set-up, so this dump covers one frame less
    // than the first. The summary line prints both numbers, which are needed to turn the totals
    // into costs per frame.
    for (int k = 1; k < n; ++k)
        fd.analyze(seq.frames[k]);
    CALLGRIND_DUMP_STATS_AT("debug-on");
    imx_watch_debug = 0;
    CALLGRIND_STOP_INSTRUMENTATION;
    std::printf("callgrind scenario: %s, frames measured: debug-off %d, debug-on %d; reports %" PRId64 "%s\n",
                size_name(size).c_str(), n, n - 1, fd.events.updates,
                PELMORA_HAVE_CALLGRIND ? "" : " (built without callgrind client requests)");
    return true;
}

} // namespace

int main(int argc, char **argv) {
    const options o = parse(argc, argv);
    // Read before any scenario sets the thread count to 1, so it is OpenCV's default; it is the
    // count of the multi-threaded rows.
    const int cv_threads = cv::getNumThreads();
    auto wants = [&](const char *s) {
        return std::find(o.scenarios.begin(), o.scenarios.end(), s) != o.scenarios.end();
    };
    // All names are checked before the video is read, so a misspelt one fails at once and not
    // after minutes of measuring.
    for (const std::string &s : o.scenarios)
        if (s != "frame" && s != "blobs" && s != "streams" && s != "memory" && s != "stripes" && s != "callgrind")
            usage();

    std::vector<cv::Mat> masks;
    // The blobs scenario draws its own masks, so on its own it needs no video.
    if (wants("frame") || wants("streams") || wants("memory") || wants("stripes") || wants("callgrind")) {
        masks = mog2_motion_masks(o.video, o.skip, o.frames);
        if (static_cast<int>(masks.size()) < 2) {
            std::fprintf(stderr, "cannot read frames from %s (Debian package opencv-doc)\n", o.video.c_str());
            return 1;
        }
    }
    // Runs alone: other scenarios named beside it are not started, so their work cannot get into
    // the profile.
    if (wants("callgrind")) {
        cv::setNumThreads(1);
        return scenario_callgrind(masks, o.sizes_given ? o.sizes[0] : cv::Size{1920, 1080}) ? 0 : 1;
    }
    std::printf("pelmora-bench-frame: %s, %u hardware threads; OpenCV %s, 1T = cv::setNumThreads(1), %dT = its "
                "default\n",
                cpu_model().c_str(), std::thread::hardware_concurrency(), CV_VERSION, cv_threads);
    // Each scenario is called before the earlier result is looked at, so one that fails does not
    // keep the next from running. Any failure still makes the exit code 1.
    bool ok = true;
    if (wants("frame"))
        ok = scenario_frame(masks, o, cv_threads) && ok;
    if (wants("blobs"))
        ok = scenario_blobs(o) && ok;
    if (wants("streams"))
        ok = scenario_streams(masks, o) && ok;
    if (wants("memory"))
        ok = scenario_memory(masks, o) && ok;
    if (wants("stripes"))
        ok = scenario_stripes(masks, o) && ok;
    std::fflush(stdout);
    return ok ? 0 : 1;
}
