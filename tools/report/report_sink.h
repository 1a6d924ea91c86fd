// report_sink.h - the report's tracks collected from events: a run's, as
// they happen, or saved ones (`pelmora-track report`).
#ifndef PELMORA_TOOLS_REPORT_SINK_H
#define PELMORA_TOOLS_REPORT_SINK_H

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "event_sink.h"
#include "report.h"

namespace pelmora_tool {

// The report of a run: its events collected for the page, which goes to
// the run's report output, put in place with its other outputs.
class ReportSink final : public EventSink {
public:
    void scene(const SceneInfo& scene) override;
    void begin_frame(long long frame, std::int64_t time_ns) override;
    void update(const TrackUpdate& u) override;
    void split(int id, const std::vector<int>& into) override;
    void merge(int id, const std::vector<int>& from) override;
    void remove(int id) override;
    void counted(const CountEvent& e) override;

    const ReportBuilder& builder() const { return builder_; }
    // Writes the page over `picture` (the input's background model, or the
    // mean of the masks) to `out`. Returns 0 with `error` set on failure.
    int write_page(const cv::Mat& picture, ReportRun run, const std::string& generator, std::ostream& out,
                   std::string& error) const;

private:
    void take(const std::string& reason);

    ReportBuilder builder_;
    long long frame_ = 0, frames_ = 0;
    std::int64_t time_ns_ = 0, first_time_ns_ = 0;
};

// `pelmora-track report EVENTS -o OUTPUT [--background IMAGE]`: the page of
// saved JSON Lines events. Returns the exit status: 0, or 1 with a message
// on standard error that names the file (and the line of a bad event).
int report_from_events(const std::string& events, const std::string& output, const std::string& background,
                       const std::string& generator, bool quiet);

} // namespace pelmora_tool

#endif
