// report.h - one self-contained HTML page that shows a run at a glance.
//
// The page holds everything it needs: the style, a plain script, the
// background picture as a data URI and the tracks in a compact form. Two
// elements carry the data, each on a line of its own:
//   <script type="application/json" id="data">  what the events say: the
//       scene size, the counts, every track with its points, the splits and
//       merges. The same events give the same line, from a run (--report)
//       or from saved events (report EVENTS.jsonl).
//   <script type="application/json" id="run">   what only the run knows:
//       input, frames processed, duration, parameters, where the background
//       comes from. A report made from saved events has its own line here.
// A track is every id named by any event. Its record is
//   [id, "#rrggbb", first, last, frames, distance, speed, ended, points, counted]
// with first and last the frames of its first and last update (of its first
// and last event when it has no update), frames the number of updates,
// distance the length of the path through its box centres (px), speed that
// distance over the time between its first and last update (px/s), ended 1
// when a remove event ended it, points the box centres as triplets (frame,
// x, y), the first absolute and each further one the difference to the one
// before (a track of more than ReportBudget::track_points points keeps every
// other one, so its path is drawn at a coarser step), and counted its
// counting events as [frame, shape, kind] (kind 0 in, 1 out, 2 enter, 3 exit).
// "shapes" lists the lines and zones: name, zone, points, counts (in and out,
// or enters and exits) and the time spent inside over the exits.
// The tool keeps the tracks within a fixed budget: once more tracks or
// points have ended than it holds, the shortest ended tracks are folded into
// "summarised": how many there were, their updates, and their counts by
// length and speed, [frames, speed class, count] with the speed class
// round(10 log10(px/s)) (-1000 for no motion). The longest are kept whole.
// Among tracks of one length, those kept are an even sample over the run:
// the n-th track to end goes in the order of n's bits reversed, highest
// first (odd n before even ones, n = 3 mod 4 before 1 mod 4, ...), so what
// is left at any point is whole classes of n mod 2^k and a part of one,
// spread over the run: a million one-frame tracks keep about every k-th,
// not their first ones.
#ifndef PELMORA_TOOLS_REPORT_H
#define PELMORA_TOOLS_REPORT_H

#include <cstdint>
#include <array>
#include <limits>
#include <map>
#include <queue>
#include <ostream>
#include <streambuf>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "background.h"
#include "output_files.h"

namespace pelmora_tool {

// What the page says about the run that made the events.
struct ReportRun {
    std::string input;        // what was tracked, or the events file
    bool from_events = false; // made by `report` from saved events
    long long frames = 0;     // frames processed (0: not known)
    std::int64_t first_time_ns = 0, last_time_ns = 0;
    double fps = 0.0;
    std::vector<std::pair<std::string, std::string>> parameters;
    std::string background; // where the picture comes from
};

// What the report keeps whole of the ended tracks; beyond it, the shortest
// are summarised. Memory is about 100 bytes per kept track and 12 per point,
// plus the tracks live at once (each at most track_points points).
struct ReportBudget {
    std::size_t tracks = 100000;
    std::size_t points = 2000000;
    std::size_t track_points = 8192;
};

// Collects the events of a run and writes the page.
class ReportBuilder {
public:
    explicit ReportBuilder(ReportBudget budget = {}) : budget_(budget) {}

    // The frame size of the input (from the run, or from the scene record
    // of saved events). Without it the scene is the background's size,
    // grown to hold every box.
    void scene(int width, int height);
    bool has_scene() const { return scene_width_ > 0; }
    // A line (two points) or zone (its corners) of the scene, counted on.
    void shape(const std::string& name, bool zone, std::vector<std::array<int, 2>> points);
    // A counting event: a crossing of a line (`in` or out), or an enter or
    // exit of a zone (`dwell_ns` inside, for an exit). A shape the scene did
    // not name is counted without a drawing.
    enum class Count { in, out, enter, exit };
    std::string count(long long frame, std::int64_t time_ns, const std::string& name, Count kind, int id,
                      std::int64_t dwell_ns);

    // Each returns "" or the reason the event cannot be taken (an update of
    // a track in a frame not after its previous update, a frame before the
    // previous event's). Boxes must lie within 2^29 pixels of the origin.
    std::string update(long long frame, std::int64_t time_ns, int id, int x, int y, int width, int height);
    std::string merge(long long frame, std::int64_t time_ns, int id, const std::vector<int>& from);
    std::string split(long long frame, std::int64_t time_ns, int id, const std::vector<int>& into);
    std::string remove(long long frame, std::int64_t time_ns, int id);

    // Every track, kept or summarised.
    long long tracks() const { return static_cast<long long>(tracks_.size()) + summarised_tracks_; }
    long long summarised() const { return summarised_tracks_; }
    std::size_t points_kept() const { return points_; }

    // The whole page. `generator` names the tool and its version.
    void write(std::ostream& out, const ReportBackground& background, const ReportRun& run,
               const std::string& generator) const;

private:
    struct Track {
        long long first = 0, last = 0; // frames of the first and last update, or of any event
        long long updates = 0;
        std::int64_t first_time = 0, last_time = 0;
        double distance = 0.0;
        bool ended = false;
        bool finished = false;                         // ended, and a frame has passed since
        unsigned long long ended_as = 0;               // its place among the tracks that ended
        std::vector<int> points;                       // frame, x, y deltas
        std::vector<std::array<long long, 3>> counted; // frame, shape, Count
        long long prev_frame = 0;
        int prev_x = 0, prev_y = 0;
    };
    struct Link {
        long long frame;
        int id;
        std::vector<int> ids;
    };

    std::string event(long long frame, std::int64_t time_ns);
    Track& mention(int id, long long frame);
    void finish_ended(long long frame);
    void trim();
    void summarise(std::map<int, Track>::iterator it);
    static void thin(Track& t);
    void prune_links();
    std::string data_json(const ReportBackground& background, const std::string& generator) const;

    ReportBudget budget_;
    std::map<int, Track> tracks_;
    std::vector<Link> merges_, splits_;
    long long merge_events_ = 0, split_events_ = 0;
    std::size_t points_ = 0;
    std::size_t links_limit_ = 4096;
    // Removed tracks waiting for the next frame: a track removed in a frame
    // may still split in it.
    std::vector<std::pair<long long, int>> ending_;
    // Ended tracks, the next to be summarised first: the shortest, and among
    // those of one length by `order`, the complement of the reversed bits of
    // the track's place among the ended ones.
    struct Ended {
        long long updates;
        unsigned long long order;
        int id;
        auto operator<=>(const Ended&) const = default;
    };
    static unsigned long long ended_order(unsigned long long ended_as);
    std::priority_queue<Ended, std::vector<Ended>, std::greater<>> ended_;
    std::size_t ended_kept_ = 0, ended_points_ = 0; // the ended tracks kept whole
    unsigned long long ended_count_ = 0;
    // Length and order of the last track summarised: no track that would go
    // before it is kept after it (tracks without updates never are).
    std::pair<long long, unsigned long long> floor_{0, std::numeric_limits<unsigned long long>::max()};
    long long summarised_tracks_ = 0, summarised_updates_ = 0;
    std::map<std::pair<long long, int>, long long> summary_; // (frames, speed class) -> tracks
    int scene_width_ = 0, scene_height_ = 0;
    struct Shape {
        std::string name;
        bool zone = false;
        std::vector<std::array<int, 2>> points;
        long long first = 0, second = 0; // crossings in and out, or enters and exits
        std::int64_t dwell_ns = 0;       // over the exits
    };
    std::vector<Shape> shapes_;
    long long updates_ = 0, removes_ = 0;
    long long first_frame_ = 0, last_frame_ = -1;
    std::int64_t first_time_ = 0, last_time_ = 0;
    int max_x_ = 0, max_y_ = 0; // right and bottom edge of every box
};

} // namespace pelmora_tool

#endif
