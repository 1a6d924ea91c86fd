// run_tally.h - what a run tells of its tracks: how many, how many live, and
// the boxes of the frame in hand (for the overlay and the debug images).
#ifndef PELMORA_TOOLS_RUN_TALLY_H
#define PELMORA_TOOLS_RUN_TALLY_H

#include <unordered_set>
#include <vector>

#include "event_sink.h"

namespace pelmora_tool {

// A blob reported through an update in the current frame.
struct ReportedBlob {
    int id;
    int x, y, width, height;
};

struct EventCounts {
    long long updates = 0, merges = 0, splits = 0, removes = 0;
    long long tracks_started = 0; // distinct ids seen in any event
};

class RunTally final : public EventSink {
public:
    void begin_frame(long long frame, std::int64_t time_ns) override;
    void update(const TrackUpdate& u) override;
    void split(int id, const std::vector<int>& into) override;
    void merge(int id, const std::vector<int>& from) override;
    void remove(int id) override;

    const std::vector<ReportedBlob>& frame_blobs() const { return blobs_; }
    const EventCounts& counts() const { return counts_; }
    // Tracks reported and not yet removed.
    long long live_tracks() const {
        return seen_.size() > ended_.size() ? static_cast<long long>(seen_.size() - ended_.size()) : 0;
    }

private:
    void saw(int id);

    std::vector<ReportedBlob> blobs_;
    EventCounts counts_;
    // Ids of the tracks that are live, for counting the started ones: an id
    // leaves with the frame after its remove (a held track that splits is
    // reported removed, then split, in one frame), so the memory stays that
    // of the live tracks, however many a long run has seen.
    std::unordered_set<int> seen_;
    std::vector<int> ended_;
};

} // namespace pelmora_tool

#endif
