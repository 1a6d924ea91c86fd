// run_tally.cpp - the run's counts of tracks and events.
#include "run_tally.h"

namespace pelmora_tool {

void RunTally::begin_frame(long long, std::int64_t) {
    blobs_.clear();
    // Erased here and not in remove(): a split that follows a remove in the same frame still finds
    // the id in seen_, so it is not counted as a second start.
    for (const int id : ended_)
        seen_.erase(id);
    ended_.clear();
}

void RunTally::saw(int id) {
    // insert().second is true only for an id not yet in seen_: reports of 5, 5 and 7 add two
    // starts.
    if (seen_.insert(id).second)
        ++counts_.tracks_started;
}

void RunTally::update(const TrackUpdate& u) {
    blobs_.push_back({u.id, u.x, u.y, u.width, u.height});
    ++counts_.updates;
    saw(u.id);
}

void RunTally::split(int id, const std::vector<int>& into) {
    ++counts_.splits;
    saw(id);
    for (const int i : into)
        saw(i);
}

void RunTally::merge(int id, const std::vector<int>& from) {
    ++counts_.merges;
    saw(id);
    for (const int i : from)
        saw(i);
}

void RunTally::remove(int id) {
    ++counts_.removes;
    ended_.push_back(id);
}

} // namespace pelmora_tool
