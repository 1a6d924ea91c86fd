// outputs.cpp - one run's outputs: checked together, committed together.
#include "outputs.h"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <system_error>

#include "mask_folder.h"

namespace fs = std::filesystem;

namespace pelmora_tool {
namespace {

// Treats all outputs of a run as one unit: their paths are compared with each other and with the
// input, then the outputs are opened, fed frame by frame and put in place together. Control passes
// from check_output_paths to open, write_frame and commit, while abandon clears away what was not
// committed. The open calls share made_, which collects the folders they create. Commit first
// prepares the outputs and then runs a list of steps, each paired with its undo, so that a late
// failure can take back the earlier steps.
struct Place {
    std::string option, path, id;
    bool folder;
    std::vector<std::string> prefixes; // a folder's frame names
    bool times = false;                // a folder that gets timestamps.txt
};

// Compares on a component boundary: "/a/b/c" is inside "/a/b", but "/a/bc" is not, because the
// character after the prefix is no slash. An id is not inside itself. The back() test covers a
// folder id that already ends in a slash, such as the root.
bool inside(const std::string& id, const std::string& folder_id) {
    return id.size() > folder_id.size() && id.compare(0, folder_id.size(), folder_id) == 0 &&
           (folder_id.back() == '/' || id[folder_id.size()] == '/');
}

// True when `file_id` is a name that folder `f` writes.
bool written_by(const std::string& file_id, const Place& f) {
    const fs::path p(file_id);
    // Only direct children count; a file in a deeper subfolder cannot clash with a frame name.
    if (p.parent_path().string() != f.id)
        return false;
    const std::string name = p.filename().string();
    if (f.times && name == kTimestampsFile)
        return true;
    return std::any_of(f.prefixes.begin(), f.prefixes.end(),
                       [&](const std::string& prefix) { return is_numbered_png(name, prefix); });
}

std::string shown(const Place& p) { return p.option + " " + p.path; }

} // namespace

std::string check_output_paths(const OutputPaths& paths) {
    // The kind of overlay is settled first, because the code below takes any path without a video
    // extension for a folder.
    if (!paths.overlay.empty())
        if (const std::string problem = overlay_path_problem(paths.overlay); !problem.empty())
            return problem;
    std::error_code ec;
    std::vector<Place> outs;
    // Standard output has no place on disk, so "-" takes no part in the comparisons.
    if (!paths.events.empty() && paths.events != "-")
        outs.push_back({"--events", paths.events, path_identity(paths.events), false, {}});
    if (!paths.report.empty())
        outs.push_back({"--report", paths.report, path_identity(paths.report), false, {}});
    if (!paths.background.empty())
        outs.push_back({"--background-out", paths.background, path_identity(paths.background), false, {}});
    if (!paths.overlay.empty()) {
        // An existing directory named like a video counts as a folder, the same choice
        // OverlayWriter::open makes. The empty prefix in the entry matters only for a folder.
        const bool folder = !is_video_path(paths.overlay) || fs::is_directory(paths.overlay, ec);
        outs.push_back({"--overlay", paths.overlay, path_identity(paths.overlay), folder, {""}});
    }
    if (!paths.debug_dir.empty())
        outs.push_back(
            {"--debug-dir", paths.debug_dir, path_identity(paths.debug_dir), true, DebugImageWriter::prefixes()});
    if (!paths.mask_dir.empty())
        outs.push_back({"--mask-dir", paths.mask_dir, path_identity(paths.mask_dir), true, {""}, true});

    // Each pair is compared once, so with three outputs the pairs are 0-1, 0-2 and 1-2.
    for (std::size_t i = 0; i < outs.size(); ++i)
        for (std::size_t j = i + 1; j < outs.size(); ++j) {
            const Place &a = outs[i], &b = outs[j];
            if (a.id == b.id)
                return shown(a) + " and " + shown(b) + " are the same place";
            // Both directions are tried, since either one may be the folder. A folder within
            // another output folder is refused outright, a plain file only when its name is one
            // the folder writes: with --mask-dir m, a report at m/report.html passes but
            // m/timestamps.txt does not.
            for (const auto& [x, y] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
                if (y->folder && inside(x->id, y->id) && (x->folder || written_by(x->id, *y)))
                    return shown(*x) + " is inside " + shown(*y);
            }
        }

    if (!paths.input.empty()) {
        // A pattern's files are in the pattern's folder.
        const bool exists = fs::exists(paths.input, ec);
        const bool dir = exists && fs::is_directory(paths.input, ec);
        std::string input_id = path_identity(paths.input);
        // A folder input is its own input_dir. An existing plain file leaves it empty, which turns
        // the folder tests below off. A path that does not exist is taken as a pattern, so
        // clip/%06d.png gives clip.
        std::string input_dir = dir ? input_id : exists ? "" : fs::path(input_id).parent_path().string();
        for (const auto& o : outs) {
            if (exists && !dir && o.id == input_id)
                return shown(o) + " is the input";
            // An output may neither be the input folder nor be a folder somewhere above it.
            if (!input_dir.empty() && (o.id == input_dir || (o.folder && inside(input_dir, o.id))))
                return shown(o) + (o.id == input_dir ? " is the input folder" : " holds the input folder");
            if (!input_dir.empty() && !o.folder && o.id == input_dir + "/" + kTimestampsFile)
                return shown(o) + " is the input's " + kTimestampsFile;
        }
    }

    // Comes last, so a clash of paths is reported before a folder that is merely not empty. A
    // folder that does not exist yet passes.
    if (!paths.force)
        for (const auto& o : outs)
            if (o.folder && fs::is_directory(o.path, ec) && !folder_is_empty(o.path))
                return folder_not_empty_refusal(shown(o));
    return "";
}

int RunOutputs::open(const OutputPaths& paths, double fps, std::string& error) {
    abandon();
    paths_ = paths;
    refused_ = false;
    // A folder filled since check_output_paths is the refusal it gives.
    const auto failed = [&](const OutputFolder& folder, const char* option, const std::string& path) {
        // Only a refusal replaces the message; for any other failure, `error` keeps what the
        // failed open call put there.
        if (folder.refused()) {
            refused_ = true;
            error = folder_not_empty_refusal(option + (" " + path));
        }
        return 0;
    };
    if (!paths.overlay.empty()) {
        // emplace() destroys a writer left from an earlier open, so no counts or trails carry
        // over.
        overlay_.emplace();
        if (!overlay_->open(paths.overlay, fps, paths.force, made_, error))
            return failed(overlay_->folder(), "--overlay", paths.overlay);
        overlay_->set_min_frames(paths.overlay_min_frames);
    }
    if (!paths.debug_dir.empty()) {
        debug_.emplace();
        if (!debug_->open(paths.debug_dir, paths.force, made_, error))
            return failed(debug_->folder(), "--debug-dir", paths.debug_dir);
    }
    if (!paths.mask_dir.empty()) {
        masks_.emplace();
        if (!masks_->open(paths.mask_dir, paths.force, made_, error))
            return failed(*masks_, "--mask-dir", paths.mask_dir);
        // The timestamps file lies in the mask folder, whose path() supplies its name, so the
        // folder has to be opened first.
        if (!mask_times_.open(masks_->path(kTimestampsFile), OutputFile::Mode::stream, made_, error))
            return 0;
    }
    if (!paths.report.empty() && !report_.open(paths.report, OutputFile::Mode::stream, made_, error))
        return 0;
    if (!paths.background.empty() && !background_.open(paths.background, OutputFile::Mode::stream, made_, error))
        return 0;
    // Last: a FIFO's open waits for its reader, once the rest is known good.
    return paths.events.empty() || events_.open(paths.events, OutputFile::Mode::stream, made_, error);
}

// Stops at the first output that fails, with the reason in `error`; outputs earlier in the order
// have then already taken the frame. The caller must put the frame's events into events() before
// this call, because the flush at the end marks the frame as whole.
int RunOutputs::write_frame(long long n, std::int64_t time_ns, const cv::Mat& view, const cv::Mat& mask,
                            const std::vector<ReportedBlob>& blobs, std::string& error) {
    if (debug_ && !debug_->write(n, error))
        return 0;
    if (overlay_ && !overlay_->write(view, mask, blobs, n, error))
        return 0;
    if (masks_) {
        cv::Mat binary;
        // Any non-zero mask value becomes 255 and zero stays 0, so a pixel of 127 is saved as full
        // white.
        cv::compare(mask, 0, binary, cv::CMP_NE);
        if (!masks_->write_png(OutputFolder::frame_name("", n), binary, error))
            return 0;
        // One line goes out per mask PNG, in the same order, so line k belongs to the k-th mask
        // written.
        mask_times_.stream() << time_ns << '\n';
        if (mask_times_.stream_error() != 0) {
            error = mask_times_.stream_failure();
            return 0;
        }
    }
    // Events sent directly go out frame by frame, for a reader downstream.
    if (!paths_.events.empty() && events_.direct()) {
        events_.stream().flush();
        // Checked after the flush, since a failed write of buffered text may not show before it.
        if (events_.stream_error() != 0) {
            error = events_.stream_failure();
            return 0;
        }
    }
    return 1;
}

int RunOutputs::commit(std::string& error, std::vector<std::string>& notes) {
    const bool events = !paths_.events.empty(), report = !paths_.report.empty();
    const bool background = !paths_.background.empty();
    // Everything that can still fail while finishing the contents is done here, before the first
    // output is put in place. The first failure ends the chain and leaves nothing to roll back.
    if ((overlay_ && !overlay_->prepare(error)) || (masks_ && !mask_times_.prepare(error)) ||
        (report && !report_.prepare(error)) || (background && !background_.prepare(error)) ||
        (events && !events_.prepare(error)))
        return 0;

    // One output's commit and its undo. The flag only decides the order: with an overlay, an
    // irreversible report and a reversible events file, the report moves to the end and the other
    // two keep their order.
    struct Step {
        std::function<int(std::string&)> commit;
        std::function<void()> rollback;
        bool reversible;
    };
    std::vector<Step> steps;
    if (overlay_)
        steps.push_back({[&](std::string& e) { return overlay_->commit(e); }, [&] { overlay_->rollback(); },
                         overlay_->reversible()});
    if (debug_)
        steps.push_back(
            {[&](std::string& e) { return debug_->folder().commit(e); }, [&] { debug_->folder().rollback(); }, true});
    if (masks_) {
        steps.push_back({[&](std::string& e) { return masks_->commit(e); }, [&] { masks_->rollback(); }, true});
        steps.push_back({[&](std::string& e) { return mask_times_.commit(e); }, [&] { mask_times_.rollback(); },
                         mask_times_.reversible()});
    }
    if (report)
        steps.push_back(
            {[&](std::string& e) { return report_.commit(e); }, [&] { report_.rollback(); }, report_.reversible()});
    if (background)
        steps.push_back({[&](std::string& e) { return background_.commit(e); }, [&] { background_.rollback(); },
                         background_.reversible()});
    // The events last: a complete events file means a complete run.
    if (events)
        steps.push_back(
            {[&](std::string& e) { return events_.commit(e); }, [&] { events_.rollback(); }, events_.reversible()});
    // What cannot be taken back goes after everything that can.
    std::stable_partition(steps.begin(), steps.end(), [](const Step& s) { return s.reversible; });
    // A failed step is not rolled back itself, only those before it, newest first: if step 2
    // fails, steps 1 and 0 are undone.
    for (std::size_t i = 0; i < steps.size(); ++i) {
        if (steps[i].commit(error))
            continue;
        while (i-- > 0)
            steps[i].rollback();
        return 0;
    }

    const auto note_others = [&](const OutputFolder& folder, const std::string& option,
                                 const std::vector<std::string>& prefixes) {
        const auto others = folder.others_like(prefixes);
        if (!others.empty())
            notes.push_back(option + " " + folder.dir() + " also holds " + std::to_string(others.size()) +
                            " frame files this run did not write (such as " + others.front() + "); they are kept");
    };
    // Without force a folder had to be empty at the start, so foreign frames are only looked for
    // here.
    if (paths_.force) {
        if (overlay_ && !overlay_->video())
            note_others(overlay_->folder(), "--overlay", {""});
        if (debug_)
            note_others(debug_->folder(), "--debug-dir", DebugImageWriter::prefixes());
        if (masks_)
            note_others(*masks_, "--mask-dir", {""});
    }
    // Reached only when every step has succeeded; from here on, nothing is rolled back.
    if (overlay_)
        overlay_->finish();
    if (debug_)
        debug_->folder().finish();
    if (masks_) {
        masks_->finish();
        mask_times_.finish();
    }
    if (report)
        report_.finish();
    if (background)
        background_.finish();
    if (events)
        events_.finish();
    made_.keep();
    return 1;
}

// Also run by open() and the destructor. Files go before the folders that hold them, and made_
// comes last because a folder can only be removed as empty once its contents are gone.
void RunOutputs::abandon() {
    events_.abandon();
    report_.abandon();
    background_.abandon();
    if (overlay_)
        overlay_->abandon();
    if (debug_)
        debug_->folder().abandon();
    mask_times_.abandon();
    if (masks_)
        masks_->abandon();
    made_.remove_empty();
}

std::string RunOutputs::left_after_stop() const {
    if (paths_.events.empty() || !events_.direct())
        return "nothing written";
    // Up to the last whole frame: write_frame() flushed it.
    const long long lines = events_.lines_out();
    // Direct events that never got a line out count as nothing written. With 12 lines on "-", the
    // text starts "12 event lines went to standard output".
    if (lines == 0)
        return "nothing written";
    return std::to_string(lines) + " event lines went to " +
           (paths_.events == "-" ? std::string("standard output") : paths_.events) + "; nothing else written";
}

} // namespace pelmora_tool
