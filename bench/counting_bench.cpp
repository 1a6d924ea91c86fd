// counting_bench.cpp - the cost of counting next to the tracker's: 1 000
// tracked blobs against 100 lines and 20 zones, per frame, in one run.
//
//   pelmora-bench-counting [--frames N] [--lines N] [--zones N] [--blobs N]
//
// The blobs sit in a grid of cells over a 1920x1000 mask and circle their
// cells' centres, so that they cross the lines and pass in and out of the
// zones (random, the same in every run). Each frame is timed twice: the
// tracker's pelmora_analyze (its reports recorded), then the counter fed
// those reports (begin, reports, end). Medians over the frames.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "pelmora.h"
#include "pelmora_counting.h"

namespace {

// One tracker callback flattened to plain numbers, so that the counter can be fed after the
// tracker's timing has ended. The box is filled in for kind 0 alone; the other kinds carry zeros
// there.
struct Report {
    int kind; // 0 update, 1 split, 2 merge, 3 remove
    int id, x, y, w, h;
};

struct Recorder {
    std::vector<Report> reports;
    std::vector<int> ids; // split and merge lists, flattened
};

// Copies the box out of the mask while the callback runs, so no mask pointer is kept past it. The
// velocity is dropped, as the counter takes only the id and the box.
void on_update(int id, const imx_image* m, const int*, void* c) {
    static_cast<Recorder*>(c)->reports.push_back(
        {0, id, imx_image_get_xpos(m), imx_image_get_ypos(m), imx_image_get_width(m), imx_image_get_height(m)});
}
// The list of ids is dropped; main passes the counter an empty one.
void on_split(int id, const int*, int, void* c) { static_cast<Recorder*>(c)->reports.push_back({1, id, 0, 0, 0, 0}); }
void on_merge(int id, const int*, int, void* c) { static_cast<Recorder*>(c)->reports.push_back({2, id, 0, 0, 0, 0}); }
void on_remove(int id, void* c) { static_cast<Recorder*>(c)->reports.push_back({3, id, 0, 0, 0, 0}); }

// Sorts its own copy. With an even number of values it takes the upper of the middle two: of 4
// sorted values, the one at index 2. No values give 0.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

} // namespace

int main(int argc, char** argv) {
    int frames = 400, lines = 100, zones = 20, blobs = 1000;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        int* target = a == "--frames"  ? &frames
                      : a == "--lines" ? &lines
                      : a == "--zones" ? &zones
                      : a == "--blobs" ? &blobs
                                       : nullptr;
        // The end of the arguments is tested before ++i moves on to the value. atoi gives 0 for
        // text that is no number, so such a value ends in the usage text like 0 or a negative one.
        if (!target || i + 1 >= argc || (*target = std::atoi(argv[++i])) <= 0) {
            std::fprintf(stderr, "usage: pelmora-bench-counting [--frames N] [--lines N] [--zones N] [--blobs N]\n");
            return 2;
        }
    }
    const int width = 1920, height = 1000;
    // 1.92 is the mask's width over its height, which makes the cells nearly square. 1000 blobs:
    // sqrt(1920) = 43.8, so 44 columns and (1000 + 43) / 44 = 23 rows.
    const int columns = static_cast<int>(std::ceil(std::sqrt(blobs * 1.92))), rows = (blobs + columns - 1) / columns;
    // With the defaults 1920 / 44 = 43 by 1000 / 23 = 43 pixels. A blob of 8 pixels circling at
    // radius 6 stays within 20 pixels, which leaves 23 between neighbours.
    const int cell_w = width / columns, cell_h = height / rows;

    pelmora_counter* counter = pelmora_counter_create();
    std::mt19937 random(23);
    std::uniform_int_distribution<int> px(0, width - 1), py(0, height - 1), size(40, 200);
    char why[256];
    for (int i = 0; i < lines; ++i) {
        const std::string definition = "line" + std::to_string(i) + "=" + std::to_string(px(random)) + "," +
                                       std::to_string(py(random)) + "," + std::to_string(px(random)) + "," +
                                       std::to_string(py(random));
        // The loop's own ++i brings the index back, so the new draw takes the same name and the
        // loop still ends with the full number of lines.
        if (pelmora_counter_add_definition(counter, PELMORA_COUNT_LINE, definition.c_str(), why, sizeof why) < 0)
            --i; // a random line of length 0: draw again
    }
    for (int i = 0; i < zones; ++i) {
        // A hexagon around a random centre: simple by construction.
        const int cx = px(random), cy = py(random), r = size(random);
        std::vector<int> xy;
        for (int k = 0; k < 6; ++k) {
            // Corners lie 60 degrees apart at radius r, cut to whole pixels. A centre near the
            // border puts some outside the mask: cx = 10 with r = 100 reaches x = -90.
            xy.push_back(cx + static_cast<int>(r * std::cos(k * M_PI / 3)));
            xy.push_back(cy + static_cast<int>(r * std::sin(k * M_PI / 3)));
        }
        const std::string name = "zone" + std::to_string(i);
        if (pelmora_counter_add_zone(counter, name.c_str(), xy.data(), 6, why, sizeof why) < 0) {
            std::fprintf(stderr, "zone %d: %s\n", i, why);
            return 1;
        }
    }

    Recorder rec;
    struct tracker* t = pelmora_create(on_update, on_split, on_merge, on_remove, &rec, nullptr);
    imx_image* mask = imx_image_create(0, 0, IMX_TYPE_BINARY, IMX_LAYOUT_SINGLE, width, height, 0);
    // One byte per pixel with no padding between rows, which is why the import below passes the
    // width as the row step.
    std::vector<unsigned char> bytes(static_cast<std::size_t>(width) * height);
    std::vector<double> analyze_ms, count_ms;
    long long events = 0, updates = 0;
    using clock = std::chrono::steady_clock;
    for (int f = 0; f < frames; ++f) {
        std::fill(bytes.begin(), bytes.end(), 0);
        for (int b = 0; b < blobs; ++b) {
            // One turn takes 40 frames. Consecutive blobs are a seventh of a turn apart, so
            // neighbours in a row do not move in step.
            const double phase = 2 * M_PI * (f / 40.0 + b / 7.0);
            // The 4 is half the blob's side. For blob 0 in frame 0 with cells of 43 pixels: 21 - 4
            // + 6 = 23.
            const int x = (b % columns) * cell_w + cell_w / 2 - 4 +
                          static_cast<int>(std::lround(6 * std::cos(phase)));
            const int y = (b / columns) * cell_h + cell_h / 2 - 4 +
                          static_cast<int>(std::lround(6 * std::sin(phase)));
            for (int yy = std::max(0, y); yy < std::min(height, y + 8); ++yy)
                std::memset(&bytes[static_cast<std::size_t>(yy) * width + static_cast<std::size_t>(std::max(0, x))],
                            1, static_cast<std::size_t>(std::min(8, width - std::max(0, x))));
        }
        imx_image_import_u8(mask, bytes.data(), width);
        imx_image_set_time(mask, f * 40000000LL);
        // Clearing keeps the vector's capacity, so recording seldom has to allocate inside the
        // timed call once the first frames have passed.
        rec.reports.clear();
        const auto t0 = clock::now();
        pelmora_analyze(t, mask);
        const auto t1 = clock::now();
        // The counter gets the same time the mask was stamped with, then the reports in the order
        // the tracker made them.
        pelmora_counter_begin(counter, f * 40000000LL);
        for (const Report& r : rec.reports) {
            if (r.kind == 0)
                pelmora_counter_update(counter, r.id, r.x, r.y, r.w, r.h);
            else if (r.kind == 1)
                pelmora_counter_split(counter, r.id, nullptr, 0);
            else if (r.kind == 2)
                pelmora_counter_merge(counter, r.id, nullptr, 0);
            else
                pelmora_counter_remove(counter, r.id);
        }
        const int n = pelmora_counter_end(counter);
        const auto t2 = clock::now();
        if (f >= 10) { // past the tracks' first updates
            analyze_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
            count_ms.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
            events += n;
            for (const Report& r : rec.reports)
                updates += r.kind == 0;
        }
    }
    const double a = median(analyze_ms), c = median(count_ms);
    // Updates are summed over the timed frames alone, so the divisor is the number of timings: 390
    // of 400 frames by default.
    const double per_frame_updates = static_cast<double>(updates) / static_cast<double>(analyze_ms.size());
    std::printf("counting: %d blobs on %dx%d, %d lines, %d zones, %zu frames timed (medians)\n", blobs, width, height,
                lines, zones, analyze_ms.size());
    std::printf("| | ms/frame | x pelmora_analyze |\n|---|---|---|\n");
    std::printf("| pelmora_analyze (reports recorded) | %.3f | 1.00 |\n", a);
    std::printf("| counting: begin, the frame's reports, end | %.3f | %.2f |\n", c, c / a);
    std::printf("tracks updated per frame %.0f, counting events per frame %.1f, counting %.3f us per track\n",
                per_frame_updates, static_cast<double>(events) / static_cast<double>(analyze_ms.size()),
                1000.0 * c / per_frame_updates);
    pelmora_delete(t);
    imx_image_delete(mask);
    pelmora_counter_delete(counter);
    return 0;
}
