// store_sink.cpp - the queue and the writer thread of the store.
#include "store_sink.h"

#include <vector>

namespace pelmora_tool {

// Turns tracker and counting callbacks into StoredEvent rows that pass through a byte-bounded
// queue to one writer thread. Each callback fills a row and hands it to push, which stamps it and
// evicts older rows when space runs out. The writer takes the store's write lock, commits a batch
// and only then removes it from the queue. The queue, its byte total, the flags and the counts are
// shared under one mutex. Call begin_frame before a frame's events, and finish at the end, since
// destruction alone does not flush.
std::size_t queued_size(const StoredEvent& e) {
    return sizeof(StoredEvent) + e.kind.capacity() + e.name.capacity() + e.direction.capacity() +
           e.ids.capacity() * sizeof(int);
}

// The thread starts inside the initializer list, so thread_ must stay the last member declared:
// writer uses the mutex, queue and flags at once.
StoreSink::StoreSink(EventStore& store, std::string camera, std::int64_t started_ns, std::size_t queue_bytes)
    : store_(store), camera_(std::move(camera)), started_ns_(started_ns), limit_(queue_bytes),
      thread_([this] { writer(); }) {}

StoreSink::~StoreSink() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = abandon_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable())
        thread_.join();
}

// These three fields have no lock, so begin_frame and the event callbacks must share one thread.
void StoreSink::begin_frame(long long frame, std::int64_t time_ns) {
    frame_ = frame;
    time_ns_ = time_ns;
    seq_ = 0;
}

void StoreSink::push(StoredEvent e) {
    e.frame = frame_;
    e.time_ns = time_ns_;
    e.seq = seq_++;
    const std::size_t size = queued_size(e);
    bool wake = false;
    {
        // With a limit of 1000 and three queued events of 300 bytes, a fourth would make 1200, so
        // one is evicted and the total returns to 900.
        std::lock_guard<std::mutex> lock(mutex_);
        // The newest events matter most to whoever reads the store: the
        // oldest go, but for those being written.
        while (queue_.size() > in_flight_ && bytes_ + size > limit_) {
            const auto oldest = queue_.begin() + static_cast<std::ptrdiff_t>(in_flight_);
            bytes_ -= queued_size(*oldest);
            queue_.erase(oldest);
            ++counts_.dropped;
        }
        // Reached when the event alone exceeds the limit or the batch in flight leaves too little
        // room. Its seq is already spent, so the stored frame shows a gap.
        if (bytes_ + size > limit_) {
            ++counts_.dropped;
            return;
        }
        bytes_ += size;
        queue_.push_back(std::move(e));
        ++counts_.queued;
        // The first event ends the writer's idle wait and a full batch ends its gathering wait;
        // sizes between need no wake.
        wake = queue_.size() == 1 || queue_.size() >= kBatchEvents;
    }
    if (wake)
        wake_.notify_one();
}

void StoreSink::update(const TrackUpdate& u) {
    StoredEvent e;
    e.kind = "update";
    e.track_id = u.id;
    e.x = u.x;
    e.y = u.y;
    e.width = u.width;
    e.height = u.height;
    e.area = u.area;
    e.vx_q16 = u.vx_q16;
    e.vy_q16 = u.vy_q16;
    push(std::move(e));
}

void StoreSink::split(int id, const std::vector<int>& into) {
    StoredEvent e;
    e.kind = "split";
    e.track_id = id;
    e.ids = into;
    push(std::move(e));
}

void StoreSink::merge(int id, const std::vector<int>& from) {
    StoredEvent e;
    e.kind = "merge";
    e.track_id = id;
    e.ids = from;
    push(std::move(e));
}

void StoreSink::remove(int id) {
    StoredEvent e;
    e.kind = "remove";
    e.track_id = id;
    push(std::move(e));
}

void StoreSink::counted(const CountEvent& c) {
    StoredEvent e;
    e.track_id = c.id;
    e.name = c.name;
    switch (c.kind) {
    case CountEvent::Kind::in:
    case CountEvent::Kind::out:
        e.kind = "cross";
        e.direction = c.kind == CountEvent::Kind::in ? "in" : "out";
        break;
    case CountEvent::Kind::enter: e.kind = "enter"; break;
    case CountEvent::Kind::exit:
        e.kind = "exit";
        e.dwell_ns = c.dwell_ns;
        break;
    }
    push(std::move(e));
}

void StoreSink::writer() {
    std::unique_lock<std::mutex> lock(mutex_);
    std::vector<StoredEvent> batch;
    while (true) {
        wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (abandon_ || (queue_.empty() && stopping_))
            break;
        // Let a batch gather, unless it is full or the run ends.
        wake_.wait_for(lock, kBatchWait, [this] { return stopping_ || queue_.size() >= kBatchEvents; });
        if (abandon_)
            break;
        // The wait released the mutex, and push may have evicted everything before rejecting an
        // oversized event.
        if (queue_.empty())
            continue;
        // Nothing leaves the queue before the write lock is ours: a busy
        // store leaves the queue to its bound, the oldest going first.
        lock.unlock();
        std::string result = store_.begin_write();
        lock.lock();
        std::size_t n = 0;
        if (result.empty()) {
            n = std::min(queue_.size(), kBatchEvents);
            // Copied, not moved, so a failed write leaves the queued events whole for another try.
            batch.assign(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(n));
            in_flight_ = n;
            lock.unlock();
            // The run is added with its first events: a store locked at the
            // start holds up nothing either.
            long long run = run_;
            if (run < 0)
                run = store_.add_run(camera_, started_ns_, result);
            if (run >= 0) {
                for (StoredEvent& e : batch)
                    e.run = run;
                result = store_.write(batch);
                // Kept only after the commit: if the write fails, the run is not stored either,
                // and the next try must add it again.
                if (result.empty())
                    run_ = run;
            }
            lock.lock();
            in_flight_ = 0;
        }
        if (result.empty()) {
            // While in_flight_ was n, push could only erase behind these events, so the first n
            // are still the ones written.
            for (std::size_t i = 0; i < n; ++i) {
                bytes_ -= queued_size(queue_.front());
                queue_.pop_front();
            }
            counts_.written += static_cast<long long>(n);
            drained_.notify_all();
        } else if (result == "busy") {
            wake_.wait_for(lock, std::chrono::milliseconds(10), [this] { return abandon_; });
        } else {
            // Any other error ends the thread; what remains queued is reported by finish as
            // unwritten.
            error_ = result;
            break;
        }
    }
    drained_.notify_all();
}

std::string StoreSink::finish(std::chrono::milliseconds timeout, StoreCounts& counts) {
    {
        std::unique_lock<std::mutex> lock(mutex_);
        stopping_ = true;
        wake_.notify_all();
        // Events leave the queue only after their commit, so a batch still being written keeps
        // this waiting.
        drained_.wait_for(lock, timeout, [this] { return queue_.empty() || !error_.empty(); });
        abandon_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable())
        thread_.join();
    std::lock_guard<std::mutex> lock(mutex_);
    counts_.unwritten = static_cast<long long>(queue_.size());
    queue_.clear();
    bytes_ = 0;
    counts = counts_;
    return error_;
}

StoreCounts StoreSink::counts() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return counts_;
}

} // namespace pelmora_tool
