// events.h - the tracker's callbacks turned into an event stream.
//
// JSON Lines (one object per callback, in callback order):
//   {"frame":N,"time_ns":T,"event":"update","id":I,"x":X,"y":Y,"width":W,
//    "height":H,"area":A,"vx":VX,"vy":VY,"vx_q16":QX,"vy_q16":QY}
//   {"frame":N,"time_ns":T,"event":"merge","id":I,"from":[...]}
//   {"frame":N,"time_ns":T,"event":"split","id":I,"into":[...]}
//   {"frame":N,"time_ns":T,"event":"remove","id":I}
// The first line describes the scene, before the first frame's events:
//   {"frame":0,"time_ns":T,"event":"scene","width":W,"height":H}
// with the frame size and the first frame's time. It has no id: a reader
// of the four kinds above skips it by its kind. With lines or zones it
// also holds them as given: "lines":[{"name":N,"points":[[X,Y],[X,Y]]}],
// "zones":[{"name":N,"points":[[X,Y],...]}]. A live input whose picture
// changes size writes another, with the frame and time of the first frame
// of the new size, after the removes that end the old size's tracks and
// before that frame's other events.
// With lines or zones (set_counting), after the frame's tracker events:
//   {"frame":N,"time_ns":T,"event":"cross","line":NAME,"id":I,"direction":"in"|"out"}
//   {"frame":N,"time_ns":T,"event":"enter","zone":NAME,"id":I}
//   {"frame":N,"time_ns":T,"event":"exit","zone":NAME,"id":I,"dwell_ns":D}
// Every event object goes out through one function, write_event().
// vx, vy are pixels per second (the Q16 value / 65536); vx_q16, vy_q16 the
// Q16 integers as the tracker gave them; area counts the mask's set pixels.
// MOTChallenge CSV: one line `frame,id,x,y,w,h,1,-1,-1,-1` per update, frames
// counted from 1; the other events are not written.
#ifndef PELMORA_TOOLS_EVENTS_H
#define PELMORA_TOOLS_EVENTS_H

#include <cstdint>
#include <ostream>
#include <string>
#include <unordered_set>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "counting.h"
#include "pelmora.h"

namespace pelmora_tool {

enum class EventFormat { jsonl, mot };

// A blob reported through on_update in the current frame, for overlays.
struct ReportedBlob {
    int id;
    int x, y, width, height;
};

struct EventCounts {
    long long updates = 0, merges = 0, splits = 0, removes = 0;
    long long tracks_started = 0; // distinct ids seen in any event
};

// Number of set pixels of a binary image's channel 0 (0 for NULL).
long long count_mask_pixels(const imx_image* mask);

class EventWriter {
public:
    EventWriter(std::ostream& out, EventFormat format) : out_(out), format_(format) {}

    // Writes the scene record (JSON Lines only): before the first frame, and
    // before frame `frame` when a live picture changes size.
    void scene(int width, int height, std::int64_t time_ns, long long frame = 0);
    // Counts the run's lines and zones too; `counting` outlives the writer.
    void set_counting(Counting* counting) { counting_ = counting; }

    // Stamps the events of the next frame; clears frame_blobs().
    void begin_frame(long long frame, std::int64_t time_ns);
    // After the tracker's frame: writes its counting events (never throws;
    // a failure is kept for failed()).
    void end_frame() noexcept;

    // The tracker's callbacks; `context` is the EventWriter. They never
    // throw: a failure is kept and reported by failed().
    static void on_update(int id, const imx_image* mask, const int* velocity, void* context);
    static void on_split(int id, const int* ids, int count, void* context);
    static void on_merge(int id, const int* ids, int count, void* context);
    static void on_remove(int id, void* context);

    // Also keeps the events as JSON objects joined by ',' (the objects of
    // the JSON Lines output, in any format), for a publisher, until
    // clear_frame_json(): all of a frame's, however many begin_frame() calls
    // it took (a live run's restart ends its tracks with empty frames).
    void collect_json(bool on) { collect_ = on; }
    const std::string& frame_json() const { return frame_json_; }
    void clear_frame_json() { frame_json_.clear(); }

    const std::vector<ReportedBlob>& frame_blobs() const { return blobs_; }
    const EventCounts& counts() const { return counts_; }
    // Tracks reported and not yet removed.
    long long live_tracks() const {
        return seen_.size() > ended_.size() ? static_cast<long long>(seen_.size() - ended_.size()) : 0;
    }
    // True once a callback failed or the stream went bad; failure() says why.
    bool failed() const { return !failure_.empty() || !out_; }
    std::string failure() const { return failure_.empty() && !out_ ? "write error" : failure_; }

private:
    void update(int id, const imx_image* mask, const int* velocity);
    void id_list(const char* event, const char* key, int id, const int* ids, int count);
    void remove(int id);
    void saw(int id);
    bool wants_json() const { return format_ == EventFormat::jsonl || collect_; }
    // The one place an event object becomes a line of the output (and an
    // element of frame_json()).
    void write_event(const nlohmann::ordered_json& event);
    nlohmann::ordered_json stamped(const char* event) const;
    void counting_events();
    void fail(const char* what) noexcept;
    // Runs one report on the writer behind `context`, keeping any exception
    // as the failure (`unknown` when it says nothing): none may cross the
    // tracker's C code.
    template <typename Report>
    static void guarded(void* context, const char* unknown, Report&& run) noexcept;

    std::ostream& out_;
    EventFormat format_;
    long long frame_ = 0;
    std::int64_t time_ns_ = 0;
    std::vector<ReportedBlob> blobs_;
    EventCounts counts_;
    // Ids of the tracks that are live, for counting the started ones: an id
    // leaves with the frame after its remove (a held track that splits is
    // reported removed, then split, in one frame), so the memory stays that
    // of the live tracks, however many a long run has seen.
    std::unordered_set<int> seen_;
    std::vector<int> ended_;
    std::string failure_;
    Counting* counting_ = nullptr;
    bool collect_ = false;
    std::string frame_json_;
};

} // namespace pelmora_tool

#endif
