// Exit paths of the tool on what it reads, as tables of one shape: how a
// name is taken (% in names, a single mask image), videos that end early,
// FIFOs that never deliver, frame rates, hostile sizes and bytes. Each case
// gives the command, the exit status, what standard error must say, and the
// files there must be afterwards; large inputs are sparse files, and the
// child's peak memory shows they were not read whole.
#include <algorithm>
#include <csignal>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <sys/stat.h>

#include "tool_run.h"

using namespace tool_test;

namespace {

#if defined(__SANITIZE_ADDRESS__)
// GCC announces AddressSanitizer with this macro, Clang through __has_feature. That query sits in
// an #if of its own because a preprocessor without __has_feature could not parse the call, even
// behind a defined() test on the same line. The flag switches off the peak memory checks, where
// the sanitizer's own overhead would count against the limits.
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// Writes one white blob on black. An ASSERT here leaves just this helper, not the calling test, so
// after a failed write the case still runs the tool and then fails on its results as well.
void write_mask(const fs::path& path, int width = 64, int height = 48) {
    fs::create_directories(path.parent_path());
    cv::Mat m = cv::Mat::zeros(height, width, CV_8U);
    // The blob is 12 wide and 10 high, which is where the width of 12 in the event checks comes
    // from. It ends at x 20 and y 18, so an image smaller than 20 x 18 makes the sub-matrix throw;
    // the smallest one used here is 32 x 24.
    m(cv::Rect(8, 8, 12, 10)).setTo(255);
    ASSERT_TRUE(cv::imwrite(path.string(), m));
}

// `bytes`, then zeros up to `size`: a sparse file that takes no room.
void write_sparse(const fs::path& path, const std::string& bytes, std::uintmax_t size) {
    write_file(path, bytes);
    // Growing a file this way fills it with zeros, on most file systems without allocating blocks.
    // The file has to exist first, hence the write before it, and a `size` below the length of
    // `bytes` would cut them off.
    fs::resize_file(path, size);
}

// A short MJPEG video of a square crossing the frame.
void write_video(const fs::path& path, int frames) {
    fs::create_directories(path.parent_path());
    // The writer is released at the end of the function, which completes the container; callers
    // can therefore read or copy the file as soon as this returns.
    cv::VideoWriter writer;
    // The first backend that opens wins, so the helper also works with an OpenCV built without
    // FFmpeg. Frames are 96 x 64, which is 6144 pixels; the --max-pixels case for videos uses one
    // less, 6143, and depends on this size.
    for (const int api : {cv::CAP_FFMPEG, cv::CAP_OPENCV_MJPEG})
        if (writer.open(path.string(), api, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 10.0, cv::Size(96, 64)))
            break;
    ASSERT_TRUE(writer.isOpened());
    for (int i = 0; i < frames; ++i) {
        cv::Mat frame(64, 96, CV_8UC3, cv::Scalar(40, 40, 40));
        // The square moves 2 pixels a frame: x is 4 in frame 0 and 26 in frame 11. From frame 39
        // on it passes the right edge (82 + 16 = 98, over 96) and is clipped by the drawing call,
        // so longer clips are still valid input.
        cv::rectangle(frame, cv::Rect(4 + 2 * i, 20, 16, 16), cv::Scalar(255, 255, 255), cv::FILLED);
        writer.write(frame);
    }
}

void make_fifo(const fs::path& path) {
    fs::create_directories(path.parent_path());
    // mkfifo fails if the path exists already, so a case needs a name not yet taken in its folder.
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
}

// A PNG signature and an image header claiming width x height, no data.
std::string png_claiming(std::uint32_t width, std::uint32_t height) {
    // The length of 16 is spelled out because the text holds zero bytes: built from a plain C
    // string it would end right after the 8-byte signature.
    std::string png("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16);
    // PNG stores numbers with the highest byte first, so the shifts go 24, 16, 8, 0. A width of
    // 32768 (0x8000) becomes the bytes 00 00 80 00.
    for (const std::uint32_t v : {width, height})
        for (int shift = 24; shift >= 0; shift -= 8)
            png.push_back(static_cast<char>(v >> shift & 0xff));
    // 16 + 8 + 5 + 4 makes a file of 33 bytes that stops before any image data. It cannot decode
    // to an image, so a case built on it has to end in an error; the expected message tells which
    // check refused it.
    return png + std::string("\x08\x00\x00\x00\x00", 5) + "CRC!";
}

// The first `bytes` of vtest.avi (all of it for 0).
void copy_vtest(const fs::path& to, std::uintmax_t bytes) {
    fs::create_directories(to.parent_path());
    // Throws if the source is missing, which is why the cases that call this set needs_vtest and
    // are skipped without the file. Resizing afterwards cuts the copy and leaves the source alone.
    fs::copy_file(vtest_path(), to);
    if (bytes)
        fs::resize_file(to, bytes);
}

// True once the child holds `path` open; else fails the test and kills the
// child, which may wait forever.
bool child_opened(pid_t pid, const fs::path& path) {
    if (wait_until_open(pid, path))
        return true;
    ADD_FAILURE() << "the tool never opened " << path;
    // SIGKILL cannot be caught or ignored, so the runner's wait for the child is sure to end.
    // Callers must return on false, since the pid is then of no further use to them.
    kill(pid, SIGKILL);
    return false;
}

// Sends `sig` and waits until the child has exited, without reaping it. A
// child that ignores the signal fails the test (after a minute, a guard
// against hanging, not a measure) and is killed.
void signal_and_wait_exit(pid_t pid, int sig) {
    kill(pid, sig);
    // 6000 rounds of 10 ms give the minute. Polling is used because waitid has no timeout of its
    // own.
    for (int i = 0; i < 6000; ++i) {
        // With WNOHANG, waitid also returns 0 when the child has not exited yet, and then si_pid
        // is 0. Clearing the struct and comparing the pid tells the two apart. WNOWAIT leaves the
        // exit status in place for the runner, which still has to collect it.
        siginfo_t info{};
        if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | WNOHANG) == 0 && info.si_pid == pid)
            return;
        usleep(10000);
    }
    ADD_FAILURE() << "the tool ignored signal " << sig;
    kill(pid, SIGKILL);
}

// Every file below `dir` that is not a folder, relative and sorted.
std::vector<std::string> files_below(const fs::path& dir) {
    // Directory iteration has no fixed order, so the list is sorted and the `after` lists of the
    // cases must be in the same byte order: "m/._000.png", "m/.hidden.png", "m/000.png". FIFOs are
    // listed like files, while an empty folder leaves no trace in the result.
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(dir))
        if (!entry.is_directory())
            found.push_back(fs::relative(entry.path(), dir).string());
    std::sort(found.begin(), found.end());
    return found;
}

// Counts and positions in the checks refer to the list after without_scene, not to the raw lines
// of the file; that is what makes one mask come out as exactly one event.
std::vector<nlohmann::json> events_in(const fs::path& file) { return without_scene(parse_jsonl(read_text(file))); }

nlohmann::json last_event(const fs::path& file) {
    auto events = events_in(file);
    if (events.empty()) {
        // back() on an empty vector is undefined, so the failure is recorded here and an empty
        // object returned. A lookup such as ["frame"] on it yields null, which then fails the
        // caller's comparison too.
        ADD_FAILURE() << "no events in " << file;
        return nlohmann::json::object();
    }
    return events.back();
}

// One row of a table, filled by position, so the order of the fields matters to the cases in this
// file. The fields with defaults come last and may be left off; a row that needs a later one
// writes {} or 0 for those it skips.
struct PathCase {
    const char* name;
    // Left empty when the command needs no input, as with --demo or a missing name.
    std::function<void(const fs::path&)> make; // builds the inputs in the case's folder
    std::vector<std::string> args;             // "@/" stands for the case's folder
    int status;
    std::vector<std::string> says;  // standard error holds each of these
    // Must be sorted as files_below sorts. An empty list means "no file at all" when the status is
    // not 0, but "not checked" when it is 0.
    std::vector<std::string> after; // every file in the case's folder afterwards
    // Runs while the child is alive, to signal it, feed a FIFO or change files under it.
    std::function<void(pid_t, const fs::path&)> meanwhile = {};
    long max_rss_mb = 0; // peak memory limit for the run, 0 when not checked
    // Runs last, after the file list has been compared, so it may start the tool again or leave
    // files without upsetting `after`.
    std::function<void(const fs::path&, const MeasuredRun&)> check = {};
    bool needs_vtest = false;
};

// Asks for four kinds of output at once, all below "out". Failing cases add these and list just
// their inputs in `after`, so a file left behind by one of the outputs fails the case.
const std::vector<std::string> kAllOutputs{"--events",  "@/out/e.jsonl", "--mask-dir",  "@/out/masks",
                                           "--overlay", "@/out/ov",      "--debug-dir", "@/out/debug"};

// Takes `args` by value and appends to that copy, so the shared kAllOutputs stays unchanged
// between cases.
std::vector<std::string> with(std::vector<std::string> args, const std::vector<std::string>& more) {
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

// Feeds `file` into the FIFO once the child has it open, and closes it.
std::function<void(pid_t, const fs::path&)> stream_into_fifo(const char* fifo, const char* file) {
    // The two names are captured as pointers, not as copies of the text, so they must outlive the
    // returned function; string literals do.
    return [=](pid_t pid, const fs::path& d) {
        if (!child_opened(pid, d / fifo))
            return;
        // Opening a FIFO for writing would block until there is a reader. With O_NONBLOCK it fails
        // at once instead, and child_opened has made sure that a reader is there. O_CLOEXEC keeps
        // the descriptor out of programs started later, where an open copy would hold back the end
        // of input.
        const int fd = ::open((d / fifo).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        // Back to blocking writes: once the pipe is full, write must wait for the tool to read. In
        // non-blocking mode it would return an error there and the loop would cut the stream
        // short.
        fcntl(fd, F_SETFL, 0);
        const std::string bytes = read_text(d / file);
        // A write may take fewer bytes than offered, so the loop goes on from what was accepted.
        // It ends early on an error, for example when the reader has gone and the caller ignores
        // SIGPIPE; with the default action that signal would end the test program.
        for (std::size_t done = 0; done < bytes.size();) {
            const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
            if (n <= 0)
                break;
            done += static_cast<std::size_t>(n);
        }
        ::close(fd);
    };
}

// Runs each case in a folder of its own below `dir` and checks it.
void run_cases(const std::vector<PathCase>& cases, const fs::path& dir) {
    const bool have_vtest = fs::exists(vtest_path());
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // GTEST_SKIP would leave the whole table, so a case without its video is passed over with
        // a printed note and the rest still run.
        if (c.needs_vtest && !have_vtest) {
            std::cout << "skipped \"" << c.name << "\": " << vtest_path() << " missing (package opencv-doc)\n";
            continue;
        }
        // The number counts the cases that ran, so after a skipped one the folder number no longer
        // equals the place in the table. SCOPED_TRACE above gives the name to go by.
        const fs::path d = dir / ("case" + std::to_string(index++));
        fs::create_directories(d);
        if (c.make)
            c.make(d);
        std::vector<std::string> args;
        for (std::string a : c.args) {
            // Just the "@" is replaced and the "/" kept: with /tmp/x/case0 as folder, "@/m"
            // becomes "/tmp/x/case0/m". The search resumes behind the inserted path, so a "@/"
            // within that path is not expanded again.
            for (auto at = a.find("@/"); at != std::string::npos; at = a.find("@/", at + d.string().size()))
                a.replace(at, 1, d.string());
            args.push_back(a);
        }
        std::function<void(pid_t)> meanwhile;
        // Stays an empty function when the case has none. Capturing `c` and `d` by reference is
        // enough, as the run ends within this pass of the loop.
        if (c.meanwhile)
            meanwhile = [&](pid_t pid) { c.meanwhile(pid, d); };
        const auto r = run_tool_measured(args, d, meanwhile);
        EXPECT_EQ(r.status, c.status) << r.err;
        for (const auto& s : c.says)
            EXPECT_NE(r.err.find(s), std::string::npos) << "standard error lacks \"" << s << "\":\n" << r.err;
        // Nothing raw reaches the terminal: no control bytes, no decoder
        // lines, no library assertions.
        const auto raw = [](char ch) { return (static_cast<unsigned char>(ch) < 0x20 && ch != '\n') || ch == 0x7f; };
        // The cast to unsigned in `raw` matters: where char is signed, the bytes of UTF-8 text are
        // negative and would count as below 0x20. A newline is allowed, a tab or an escape is not.
        EXPECT_EQ(std::count_if(r.err.begin(), r.err.end(), raw), 0) << r.err;
        // FFmpeg prefixes its log lines with a component and an address, as in "[avi @ 0x...]";
        // the next check looks for the start of OpenCV's own error texts.
        EXPECT_EQ(r.err.find(" @ 0x"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("OpenCV("), std::string::npos) << r.err;
        // A successful case with an empty list is let through because its files may not be known
        // beforehand, as for a cut video whose number of frames depends on the decoder.
        if (!c.after.empty() || c.status != 0) {
            EXPECT_EQ(files_below(d), c.after);
        }
        // The limit is in MB and the measurement in KB: 256 becomes 262144 KB, while a 1 GB input
        // held in memory would take at least 1048576 KB.
        if (c.max_rss_mb > 0 && !kSanitized) {
            EXPECT_LT(r.max_rss_kb, c.max_rss_mb * 1024) << "peak memory of the run";
        }
        if (c.check)
            c.check(d, r);
    }
}

// How a name is taken.
TEST_F(ScratchTest, NamesAreTakenAsTheyAre) {
    run_cases(
        {
            {"an existing video with % in its name",
             [](const fs::path& d) { write_video(d / "50%.avi", 12); },
             {"@/50%.avi", "--events", "@/e.jsonl", "--quiet"},
             0,
             {},
             {"50%.avi", "e.jsonl"}},
            {"an existing folder with % in its name",
             [](const fs::path& d) {
                 // The folder's name looks like a numbered-file pattern. Two masks are written so
                 // that the last event, at frame 1, shows the folder's contents were read as a
                 // sequence.
                 write_mask(d / "m%d/000.png");
                 write_mask(d / "m%d/001.png");
             },
             {"@/m%d", "--events", "@/e.jsonl", "--quiet"},
             0,
             {},
             {"e.jsonl", "m%d/000.png", "m%d/001.png"},
             {},
             0,
             [](const fs::path& d, const MeasuredRun&) { EXPECT_EQ(last_event(d / "e.jsonl")["frame"], 1); }},
            {"a missing name with a stray %",
             {},
             {"@/50%.avi"},
             2,
             {"50%.avi", "no file or folder has that name"},
             {}},
            {"one mask image is one frame",
             [](const fs::path& d) { write_mask(d / "mask.png"); },
             {"@/mask.png", "--events", "@/e.jsonl", "--quiet"},
             0,
             {},
             {"e.jsonl", "mask.png"},
             {},
             0,
             [](const fs::path& d, const MeasuredRun&) {
                 const auto events = events_in(d / "e.jsonl");
                 // An ASSERT, since events[0] below would be out of bounds on an empty list.
                 ASSERT_EQ(events.size(), 1u);
                 EXPECT_EQ(events[0]["event"], "update");
                 EXPECT_EQ(events[0]["frame"], 0);
                 EXPECT_EQ(events[0]["width"], 12);
             }},
            {"a mask image known by its bytes, not its name",
             [](const fs::path& d) {
                 // imwrite picks the encoder by the extension, so the mask is written as .png
                 // first and renamed afterwards.
                 write_mask(d / "mask.png");
                 fs::rename(d / "mask.png", d / "mask.dat");
             },
             {"@/mask.dat", "--events", "@/e.jsonl", "--quiet"},
             0,
             {},
             {"e.jsonl", "mask.dat"},
             {},
             0,
             [](const fs::path& d, const MeasuredRun&) { EXPECT_EQ(events_in(d / "e.jsonl").size(), 1u); }},
            // A macOS resource fork that does not decode, and a good mask of
            // another size that would be frame 0 and change the size.
            {"dot-files in a mask folder are not frames",
             [](const fs::path& d) {
                 write_mask(d / "m/000.png");
                 write_mask(d / "m/001.png");
                 // The length of 24 keeps the zero bytes in the text, which would otherwise end it
                 // early.
                 write_file(d / "m/._000.png", std::string("\0\5\26\7\0\2\0\0Mac OS X        ", 24));
                 write_mask(d / "m/.hidden.png", 32, 24);
                 // Two times for the two visible masks. The last event at frame 1 with the second
                 // time, 40000000 ns, shows that neither dot-file took a place in the sequence.
                 write_file(d / "m/timestamps.txt", "0\n40000000\n");
             },
             {"@/m", "--events", "@/e.jsonl", "--quiet"},
             0,
             {},
             {"e.jsonl", "m/._000.png", "m/.hidden.png", "m/000.png", "m/001.png", "m/timestamps.txt"},
             {},
             0,
             [](const fs::path& d, const MeasuredRun&) {
                 const auto events = events_in(d / "e.jsonl");
                 ASSERT_FALSE(events.empty());
                 EXPECT_EQ(events.front()["width"], 12) << "frame 0 is 000.png";
                 EXPECT_EQ(events.back()["frame"], 1);
                 EXPECT_EQ(events.back()["time_ns"], 40000000);
             }},

        },
        dir_);
}

// Videos that end early or never start; the decoder's own lines stay hidden.
TEST_F(ScratchTest, VideosThatEndEarlyOrNeverStart) {
    run_cases(
        {
            {"a video that ends before its container says",
             [](const fs::path& d) { copy_vtest(d / "cut.avi", 600000); },
             with({"@/cut.avi", "--quiet"}, kAllOutputs),
             0,
             {"warning: ", "cut.avi: the video ends after ", " of the 795 frames"},
             {},
             {},
             0,
             [](const fs::path& d, const MeasuredRun& r) {
                 const auto at = r.err.find("ends after ");
                 ASSERT_NE(at, std::string::npos);
                 // "ends after " is 11 characters long, so the number starts there, and stoi stops
                 // at the space behind it. The count is read from the warning and not fixed here,
                 // because it depends on how much the decoder recovers from the cut file.
                 const int frames = std::stoi(r.err.substr(at + 11));
                 EXPECT_GT(frames, 10);
                 EXPECT_LT(frames, 795);
                 // Frames count from 0, so the last one is one less than the number reported. The
                 // mask count below then ties the warning, the events and the images to the same
                 // number.
                 EXPECT_EQ(last_event(d / "out/e.jsonl")["frame"], frames - 1);
                 int masks = 0;
                 for (const auto& f : files_below(d / "out/masks"))
                     masks += f.ends_with(".png");
                 EXPECT_EQ(masks, frames);
             },
             true},
            {"a video cut off in its header",
             [](const fs::path& d) { copy_vtest(d / "head.avi", 4000); },
             with({"@/head.avi"}, kAllOutputs),
             1,
             {"head.avi: "},
             {"head.avi"},
             {},
             0,
             {},
             true},

        },
        dir_);
}

// FIFOs: waits end on a signal; masks and times are never waited on.
TEST_F(ScratchTest, FifosNeverBlockASignal) {
    run_cases(
        {
            {"a FIFO nobody writes to, then SIGTERM",
             [](const fs::path& d) { make_fifo(d / "in.fifo"); },
             with({"@/in.fifo"}, kAllOutputs),
             130,
             {"in.fifo", "interrupted"},
             {"in.fifo"},
             [](pid_t pid, const fs::path& d) {
                 // Waiting for the open makes the signal arrive while the tool is at its input,
                 // not during start-up. The expected status is 130 for SIGTERM here and for SIGINT
                 // in the next case.
                 if (!child_opened(pid, d / "in.fifo"))
                     return;
                 signal_and_wait_exit(pid, SIGTERM);
             }},
            {"a FIFO whose writer stalls, then SIGINT",
             [](const fs::path& d) {
                 make_fifo(d / "in.fifo");
                 write_video(d / "clip.avi", 40);
             },
             with({"@/in.fifo"}, kAllOutputs),
             130,
             {"interrupted"},
             {"clip.avi", "in.fifo"},
             [](pid_t pid, const fs::path& d) {
                 if (!child_opened(pid, d / "in.fifo"))
                     return;
                 const int fd = ::open((d / "in.fifo").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                 ASSERT_GE(fd, 0);
                 const std::string bytes = read_text(d / "clip.avi");
                 // Half the clip may exceed what the pipe holds, and this descriptor is
                 // non-blocking, so a partial write is fine: it is enough that the tool gets some
                 // data and then waits for more.
                 EXPECT_GT(::write(fd, bytes.data(), bytes.size() / 2), 0);
                 signal_and_wait_exit(pid, SIGINT); // the writer stays till then: no end of input to finish on
                 ::close(fd);
             }},
            {"a video streamed through a FIFO",
             [](const fs::path& d) {
                 make_fifo(d / "in.fifo");
                 write_video(d / "clip.avi", 30);
             },
             {"@/in.fifo", "--events", "@/e.jsonl", "--quiet"},
             0,
             {},
             {"clip.avi", "e.jsonl", "in.fifo"},
             stream_into_fifo("in.fifo", "clip.avi"),
             0,
             [](const fs::path& d, const MeasuredRun&) {
                 // The same clip read straight from its file, with events on standard output, is
                 // the reference. It must not be empty, or two empty results would compare equal.
                 const auto direct = run_tool({(d / "clip.avi").string(), "--quiet"}, d);
                 ASSERT_EQ(direct.status, 0) << direct.err;
                 EXPECT_FALSE(direct.out.empty());
                 EXPECT_EQ(read_text(d / "e.jsonl"), direct.out);
             }},
            {"a FIFO among the masks",
             [](const fs::path& d) {
                 write_mask(d / "m/000.png");
                 // Opening a FIFO for reading blocks until a writer comes, and none does in this
                 // case, so the tool has to refuse the entry by its type. As the second mask, it
                 // also shows that nothing stays behind from the good one before it.
                 make_fifo(d / "m/001.png");
             },
             with({"@/m"}, kAllOutputs),
             1,
             {"m/001.png: not a regular file"},
             {"m/000.png", "m/001.png"}},
            {"a FIFO as timestamps.txt",
             [](const fs::path& d) {
                 write_mask(d / "t/000.png");
                 make_fifo(d / "t/timestamps.txt");
             },
             with({"@/t"}, kAllOutputs),
             1,
             {"t/timestamps.txt: not a regular file"},
             {"t/000.png", "t/timestamps.txt"}},

        },
        dir_);
}

// An output folder that another run fills while this one opens its input
// (a FIFO holds it there) is refused when it is opened as it would have been
// before the run: exit 2, the same one line, nothing of the run left.
TEST_F(ScratchTest, AFolderFilledWhileTheInputOpensIsRefusedAsBeforeTheRun) {
    std::vector<PathCase> cases;
    // One case per output option that takes a folder. The names are copied into strings, which the
    // lambdas then capture by value, because the cases run after this loop has ended.
    for (const auto& [option, folder] :
         {std::pair{"--overlay", "ov"}, {"--debug-dir", "debug"}, {"--mask-dir", "masks"}}) {
        const std::string theirs = std::string("out/") + folder + "/theirs.png";
        const std::vector<std::string> outputs{option, std::string("@/out/") + folder, "--events", "@/out/e.jsonl"};
        cases.push_back({option,
                         [](const fs::path& d) {
                             make_fifo(d / "in.fifo");
                             write_video(d / "clip.avi", 10);
                         },
                         with({"@/in.fifo"}, outputs),
                         2,
                         {std::string("out/") + folder + ": the folder is not empty"},
                         {"clip.avi", "in.fifo", theirs},
                         [theirs](pid_t pid, const fs::path& d) {
                             if (!child_opened(pid, d / "in.fifo"))
                                 return;
                             // Written once the FIFO is open, so the folder was still absent when
                             // the tool started, and before any video data, so the tool cannot
                             // have moved on from its input yet.
                             write_file(d / theirs, "another run's frame");
                             // The tool stops reading once it refuses.
                             const auto old = std::signal(SIGPIPE, SIG_IGN);
                             // With SIGPIPE ignored, a write to the closed FIFO returns an error
                             // and the feeding loop ends. The old handler is put back straight
                             // after, as the setting holds for the whole test program.
                             stream_into_fifo("in.fifo", "clip.avi")(pid, d);
                             std::signal(SIGPIPE, old);
                         },
                         0,
                         [outputs](const fs::path& d, const MeasuredRun& r) {
                             EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
                             std::vector<std::string> args{(d / "clip.avi").string()};
                             // run_tool gets its arguments as they are, without the expansion
                             // run_cases does, so "@/" is replaced by hand: substr(2) drops both
                             // characters. The other file is still in the folder, so this second
                             // run meets it from the start and must give the same text.
                             for (const auto& a : outputs)
                                 args.push_back(a.starts_with("@/") ? (d / a.substr(2)).string() : a);
                             const auto before = run_tool(args, d);
                             EXPECT_EQ(before.status, 2);
                             EXPECT_EQ(before.err, r.err) << "refused by name before the run in other words";
                         }});
    }
    run_cases(cases, dir_);
}

// Numbers.
TEST_F(ScratchTest, NumbersOutsideTheirRange) {
    run_cases(
        {
            {"--fps 1e-9",
             {},
             {"--demo", "--fps", "1e-9", "--events", "@/e.jsonl"},
             2,
             {"1e-09", "1e-06 to 1e+06"},
             {}},
            {"--fps 1e-300", {}, {"--demo", "--fps", "1e-300", "--events", "@/e.jsonl"}, 2, {"1e-06 to 1e+06"}, {}},
            {"--fps 1e7", {}, {"--demo", "--fps", "1e7", "--events", "@/e.jsonl"}, 2, {"1e-06 to 1e+06"}, {}},
            {"--fps inf", {}, {"--demo", "--fps", "inf", "--events", "@/e.jsonl"}, 2, {"1e-06 to 1e+06"}, {}},
            {"--fps at its lowest on masks",
             [](const fs::path& d) {
                 write_mask(d / "m/000.png");
                 write_mask(d / "m/001.png");
             },
             {"@/m", "--fps", "1e-6", "--events", "@/e.jsonl", "--quiet"},
             0,
             {},
             {"e.jsonl", "m/000.png", "m/001.png"},
             {},
             0,
             [](const fs::path& d, const MeasuredRun&) {
                 // At 1e-6 frames a second one frame lasts 1e6 seconds, or 1e15 ns, which is the
                 // time of frame 1. It is read as a 64-bit integer so that the comparison is
                 // exact.
                 EXPECT_EQ(last_event(d / "e.jsonl")["time_ns"].get<long long>(), 1000000000000000LL);
             }},
            {"--velocity-update 2",
             {},
             {"--demo", "--frames", "3", "--velocity-update", "2", "--events", "@/e.jsonl"},
             0,
             {"warning: --velocity-update 2 is outside 0 to 1"},
             {"e.jsonl"}},
            {"--velocity-update -0.5",
             {},
             {"--demo", "--frames", "3", "--velocity-update", "-0.5", "--events", "@/e.jsonl"},
             0,
             {"warning: --velocity-update -0.5"},
             {"e.jsonl"}},
            {"--velocity-update nan",
             {},
             {"--demo", "--frames", "3", "--velocity-update", "nan", "--events", "@/e.jsonl"},
             0,
             {"warning: --velocity-update nan is not a number"},
             {"e.jsonl"}},

        },
        dir_);
}

// Sizes: checked from the first bytes, never read whole.
TEST_F(ScratchTest, SizesCheckedFromTheFirstBytes) {
    // The limits are tested one pixel apart: 64 x 48 is 3072 pixels, refused at --max-pixels 3071
    // and accepted at 3072. 32768 x 32767 is 1073709056, just under 2^30. Refused files must leave
    // their inputs as the sole files in the folder.
    run_cases(
        {
            {"a 1 GB file named .png",
             [](const fs::path& d) { write_sparse(d / "m/000.png", "", 1u << 30); },
             with({"@/m"}, kAllOutputs),
             1,
             {"m/000.png: not a PNG"},
             {"m/000.png"},
             {},
             256},
            {"a 1 GB PNG of a small image and zeros",
             [](const fs::path& d) { write_sparse(d / "big.png", png_claiming(64, 48), 1u << 30); },
             with({"@/big.png"}, kAllOutputs),
             1,
             {"big.png: "},
             {"big.png"},
             {},
             256},
            {"a 1 GB file of zeros named .avi",
             [](const fs::path& d) { write_sparse(d / "zeros.avi", "", 1u << 30); },
             with({"@/zeros.avi"}, kAllOutputs),
             1,
             {"zeros.avi: not a video"},
             {"zeros.avi"},
             {},
             256},
            {"a small PNG claiming 32768 x 32767",
             [](const fs::path& d) { write_file(d / "m/0.png", png_claiming(32768, 32767)); },
             with({"@/m"}, kAllOutputs),
             1,
             {"m/0.png: ", "32768x32767", "--max-pixels"},
             {"m/0.png"},
             {},
             256},
            {"a small PNG claiming 60000 x 60000",
             [](const fs::path& d) { write_file(d / "m/0.png", png_claiming(60000, 60000)); },
             with({"@/m"}, kAllOutputs),
             1,
             {"60000x60000", "limit", "--max-pixels"},
             {"m/0.png"},
             {},
             256},
            {"a mask above a lowered --max-pixels",
             [](const fs::path& d) { write_mask(d / "m/0.png", 64, 48); },
             with({"@/m", "--max-pixels", "3071"}, kAllOutputs),
             1,
             {"64x48", "3071"},
             {"m/0.png"}},
            {"the same mask at that limit",
             [](const fs::path& d) { write_mask(d / "m/0.png", 64, 48); },
             {"@/m", "--max-pixels", "3072", "--events", "@/e.jsonl", "--quiet"},
             0,
             {},
             {"e.jsonl", "m/0.png"}},
            {"video frames above --max-pixels",
             [](const fs::path& d) { write_video(d / "clip.avi", 5); },
             with({"@/clip.avi", "--max-pixels", "6143"}, kAllOutputs),
             1,
             {"clip.avi: frames of 96x64 pixels", "6143"},
             {"clip.avi"}},
            {"--max-pixels beyond what the decoder reads",
             {},
             {"--demo", "--max-pixels", "2000000000"},
             2,
             {"--max-pixels"},
             {}},
            {"a 1 GB timestamps.txt of zeros",
             [](const fs::path& d) {
                 write_mask(d / "t/000.png");
                 write_mask(d / "t/001.png");
                 write_sparse(d / "t/timestamps.txt", "", 1u << 30);
             },
             with({"@/t"}, kAllOutputs),
             1,
             {"t/timestamps.txt: line 1: \"\\x00\\x00"},
             {"t/000.png", "t/001.png", "t/timestamps.txt"},
             {},
             256},
            {"a 1 GB timestamps.txt with more times than masks",
             [](const fs::path& d) {
                 write_mask(d / "t/000.png");
                 write_mask(d / "t/001.png");
                 // The third time already exceeds the two masks, so the tool can refuse there; the
                 // memory limit shows that it does not load the zeros that follow.
                 write_sparse(d / "t/timestamps.txt", "0\n40\n80\n", 1u << 30);
             },
             with({"@/t"}, kAllOutputs),
             1,
             {"t/timestamps.txt: has more than 2 times for 2 masks"},
             {"t/000.png", "t/001.png", "t/timestamps.txt"},
             {},
             256},

        },
        dir_);
}

// Lines and bytes in the messages.
TEST_F(ScratchTest, MessagesNameTheLineAndEscapeTheBytes) {
    run_cases(
        {
            {"a blank line inside timestamps.txt",
             [](const fs::path& d) {
                 write_mask(d / "t/000.png");
                 write_mask(d / "t/001.png");
                 // The blank line stands between two times, so it cannot pass for an empty end of
                 // the file; skipping it silently would shift the times that follow.
                 write_file(d / "t/timestamps.txt", "0\n\n40000000\n");
             },
             with({"@/t"}, kAllOutputs),
             1,
             {"timestamps.txt: line 2 is blank"},
             {"t/000.png", "t/001.png", "t/timestamps.txt"}},
            {"terminal escapes in timestamps.txt",
             [](const fs::path& d) {
                 write_mask(d / "t/000.png");
                 write_mask(d / "t/001.png");
                 // The length of 14 takes in the zero byte and the newline behind it. The expected
                 // message shows that byte as \x00, so it counts as part of the line and does not
                 // end it.
                 write_file(d / "t/timestamps.txt", std::string("0\n\x1b]0;owned\x07\0\n", 14));
             },
             with({"@/t"}, kAllOutputs),
             1,
             {"line 2: \"\\x1b]0;owned\\x07\\x00\""},
             {"t/000.png", "t/001.png", "t/timestamps.txt"}},
            {"terminal escapes in a mask's name",
             [](const fs::path& d) { write_file(d / "e/\x1b[2J\x1b[31m.png", "\x89PNG\r\n\x1a\n broken"); },
             with({"@/e"}, kAllOutputs),
             1,
             {"e/\\x1b[2J\\x1b[31m.png: "},
             {"e/\x1b[2J\x1b[31m.png"}},
            {"terminal escapes in a missing name",
             {},
             {"@/\x1b[31mclip.avi"},
             1,
             {"/\\x1b[31mclip.avi: no such file"},
             {}},
            {"terminal escapes in a pattern", {}, {"@/\x1b[31m%s"}, 2, {"\\x1b[31m%s"}, {}},
        },
        dir_);
}

TEST_F(ScratchTest, HelpSaysHowATruncatedVideoEndsAndHowToRaiseThePixelLimit) {
    const auto help = run_tool({"--help"}, dir_);
    ASSERT_EQ(help.status, 0);
    // Short fragments are searched for, so the help may be reworded around them, but these words
    // themselves are pinned.
    for (const char* text : {"--max-pixels", "ends before the frame count", "even with a % in it", "MASK"})
        EXPECT_NE(help.out.find(text), std::string::npos) << text;
}

// Alternating grids of single-pixel dots that never overlap: with a hold
// of one frame every dot is a new track that ends in the next frame, 4800
// of them per frame. Memory must not grow with the tracks seen.
TEST_F(ScratchTest, MemoryStaysBoundedByTheLiveTracks) {
    if (kSanitized)
        GTEST_SKIP() << "the sanitizer keeps freed memory in quarantine, so peak memory grows with any churn";
    // clone() gives `b` pixels of its own. A plain copy of a cv::Mat shares them, and both images
    // would then carry both grids.
    cv::Mat a = cv::Mat::zeros(240, 320, CV_8U), b = a.clone();
    // Steps of 4 give 60 rows of 80 dots, 4800 an image. The second grid is shifted by 2 both
    // ways, so no dot touches one of the other image, and its last dot at (318, 238) is still
    // inside.
    for (int y = 0; y < 240; y += 4)
        for (int x = 0; x < 320; x += 4) {
            a.at<uchar>(y, x) = 255;
            b.at<uchar>(y + 2, x + 2) = 255;
        }
    ASSERT_TRUE(cv::imwrite((dir_ / "a.png").string(), a));
    ASSERT_TRUE(cv::imwrite((dir_ / "b.png").string(), b));
    const fs::path seq = dir_ / "seq";
    fs::create_directories(seq);
    constexpr int kFrames = 360;
    for (int i = 0; i < kFrames; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "%06d.png", i);
        // Even frames link to a.png and odd ones to b.png, so two images serve the whole sequence.
        // Six digits with leading zeros make the order of names the order of frames.
        fs::create_symlink(dir_ / (i % 2 ? "b.png" : "a.png"), seq / name);
    }
    const auto run = [&](int frames) {
        return run_tool_measured({seq.string(), "--hold-time", "1", "--min-separation", "1", "--min-size", "1",
                                  "--format", "mot", "--frames", std::to_string(frames)},
                                 dir_, {}, true);
    };
    // The short run measures what start-up and the live tracks cost; taking it from the long run
    // leaves the growth over the 320 extra frames.
    const auto short_run = run(40), long_run = run(kFrames);
    ASSERT_EQ(short_run.status, 0) << short_run.err;
    ASSERT_EQ(long_run.status, 0) << long_run.err;
    // 80 * 60 * 360 is 1728000 tracks. Without this check the memory comparison could pass simply
    // because the dots were dropped or joined and few tracks were made.
    EXPECT_NE(long_run.err.find((std::to_string(80 * 60 * kFrames)) + " tracks started"), std::string::npos)
        << long_run.err;
    // 320 frames more are 1.5 million more tracks: some 60 MB if each were
    // kept.
    EXPECT_LT(long_run.max_rss_kb - short_run.max_rss_kb, 16 * 1024)
        << short_run.max_rss_kb << " KB after 40 frames, " << long_run.max_rss_kb << " KB after " << kFrames;
}

} // namespace
