// outputs.h - every output of one run, checked before the first frame and
// put in place together at the end, or not at all.
#ifndef PELMORA_TOOLS_OUTPUTS_H
#define PELMORA_TOOLS_OUTPUTS_H

#include <cstdint>
#include <optional>
#include <ostream>
#include <streambuf>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "debug_images.h"
#include "run_tally.h"
#include "output_files.h"
#include "overlay.h"

namespace pelmora_tool {

struct OutputPaths {
    std::string input;        // "" for the demo scene
    std::string events = "-"; // "-" is standard output, "" none
    std::string report;       // "" for none
    std::string background;   // --background-out: the report's background as PNG ("" for none)
    std::string overlay, debug_dir, mask_dir;
    bool force = false;               // output folders may hold files already
    long long overlay_min_frames = 0; // boxes of tracks updated in fewer frames are not drawn
};

// What is wrong with the outputs by their names alone (bad usage): two
// outputs, or an output and the input, at one place; an overlay of an
// unknown kind; an output folder that holds something, without `force`.
// "" when nothing.
std::string check_output_paths(const OutputPaths& paths);

class RunOutputs {
public:
    RunOutputs() = default;
    RunOutputs(const RunOutputs&) = delete;
    RunOutputs& operator=(const RunOutputs&) = delete;
    ~RunOutputs() { abandon(); }

    // Opens every output (creating temporaries and missing folders), so that
    // a path that cannot be written fails before the first frame.
    // An output folder found not empty (without force) is bad usage:
    // refused() says so, and `error` is check_output_paths' refusal.
    int open(const OutputPaths& paths, double fps, std::string& error);
    bool refused() const { return refused_; }
    std::ostream& events() { return paths_.events.empty() ? discarded_ : events_.stream(); }
    // The report page is written here before commit().
    std::ostream& report() { return report_.stream(); }
    // The background picture (PNG bytes) is written here before commit().
    std::ostream& background() { return background_.stream(); }
    // The reason of a failed events write, with the system's words.
    std::string events_failure() const { return events_.stream_failure(); }
    // The lines and zones the overlay draws (after open()).
    void set_counting(const Counting* counting) {
        if (overlay_)
            overlay_->set_counting(counting);
    }
    int write_frame(long long n, std::int64_t time_ns, const cv::Mat& view, const cv::Mat& mask,
                    const std::vector<ReportedBlob>& blobs, std::string& error);
    // Puts every output in place; when one fails, those already in place are
    // taken back. `notes` gets what a user should know about the result.
    int commit(std::string& error, std::vector<std::string>& notes);
    // Removes whatever is not committed, and the folders the run made.
    void abandon();
    // What a stopped run leaves: events sent directly (standard output, a
    // FIFO, a device) are out, up to the last whole frame.
    std::string left_after_stop() const;

private:
    MadeFolders made_; // first: emptied last
    OutputPaths paths_;
    bool refused_ = false;
    OutputFile events_, report_, background_;
    // Where the events go when the run writes none.
    struct Discard : std::streambuf {
        int overflow(int c) override { return traits_type::not_eof(c); }
        std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
    } discard_;
    std::ostream discarded_{&discard_};
    std::optional<OverlayWriter> overlay_;
    std::optional<DebugImageWriter> debug_;
    std::optional<OutputFolder> masks_;
    OutputFile mask_times_;
};

} // namespace pelmora_tool

#endif
