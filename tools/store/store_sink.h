// store_sink.h - the run's events into an EventStore without holding up a
// frame: the frame loop's thread only queues them; one writer thread writes
// them in batched transactions. A full queue drops its oldest events.
#ifndef PELMORA_TOOLS_STORE_SINK_H
#define PELMORA_TOOLS_STORE_SINK_H

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "event_sink.h"
#include "event_store.h"

namespace pelmora_tool {

struct StoreCounts {
    long long queued = 0, written = 0, dropped = 0;
    long long unwritten = 0; // left in the queue when the flush timed out
};

class StoreSink final : public EventSink {
public:
    // A batch goes at most this long after its first event, or at this many events.
    static constexpr auto kBatchWait = std::chrono::milliseconds(100);
    static constexpr std::size_t kBatchEvents = 1000;

    // Writes into `store` (opened for writing) as a run of `camera` begun
    // at `started_ns`, added with the first events written; the queue
    // holds at most `queue_bytes` of events.
    StoreSink(EventStore& store, std::string camera, std::int64_t started_ns, std::size_t queue_bytes);
    ~StoreSink() override;
    StoreSink(const StoreSink&) = delete;
    StoreSink& operator=(const StoreSink&) = delete;

    void begin_frame(long long frame, std::int64_t time_ns) override;
    void update(const TrackUpdate& u) override;
    void split(int id, const std::vector<int>& into) override;
    void merge(int id, const std::vector<int>& from) override;
    void remove(int id) override;
    void counted(const CountEvent& e) override;

    // Waits up to `timeout` for the queue to be written, then stops the
    // writer: the counts, and "" or the writer's error.
    std::string finish(std::chrono::milliseconds timeout, StoreCounts& counts);
    StoreCounts counts() const;

private:
    void push(StoredEvent e);
    void writer();

    EventStore& store_;
    std::string camera_;
    std::int64_t started_ns_;
    long long run_ = -1; // the writer's, once added
    std::size_t limit_;
    long long frame_ = 0;
    std::int64_t time_ns_ = 0;
    int seq_ = 0;

    mutable std::mutex mutex_;
    std::condition_variable wake_, drained_;
    std::deque<StoredEvent> queue_;
    std::size_t bytes_ = 0;
    bool stopping_ = false, abandon_ = false;
    std::size_t in_flight_ = 0; // the queue's first events, being written
    StoreCounts counts_;
    std::string error_;
    std::thread thread_;
};

// The bytes an event takes in the queue.
std::size_t queued_size(const StoredEvent& e);

} // namespace pelmora_tool

#endif
