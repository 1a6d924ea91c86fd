// The tool's outputs and exit paths, as tables: case, command, exit status,
// and what must be on disk after. A failed, refused or stopped run leaves
// the disk as it found it; a run writes through special files and links
// instead of replacing them; a full disk fails the run.
#include <algorithm>
#include <csignal>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string_view>
#include <thread>

#include <fcntl.h>
#include <grp.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>

#include "output_files.h"
#include "outputs.h"
#include "tool_run.h"

using namespace tool_test;

namespace {

// Counts newline characters, not lines as seen: "a\nb" gives 1. Where a test expects 1 for an
// error message, the message must therefore also end in a newline.
int line_count(const std::string& text) { return static_cast<int>(std::count(text.begin(), text.end(), '\n')); }

// Writes a black 8-bit mask with one white blob, clipped to fit small sizes. At 32x24 the blob
// covers columns 2 to 11 and rows 1 to 6; at 70000x2 the height is min(6, 1), a single row. Width
// must be above 2 and height above 1, or the rectangle is empty. ASSERT_TRUE leaves just this
// helper on failure, so the calling test goes on with its next line.
void write_mask(const fs::path& path, int width = 32, int height = 24) {
    fs::create_directories(path.parent_path());
    cv::Mat m = cv::Mat::zeros(height, width, CV_8U);
    // The blob sits off centre, near the top left corner, so a later check can tell a picture that
    // kept its place from one that was moved or scaled.
    m(cv::Rect(2, 1, std::min(10, width - 2), std::min(6, height - 1))).setTo(255);
    ASSERT_TRUE(cv::imwrite(path.string(), m));
}

// Two good masks, then one that does not decode: a run on it fails at frame 2.
void failing_masks(const fs::path& dir) {
    write_mask(dir / "000.png");
    write_mask(dir / "001.png");
    // The eight signature bytes mark the file as a PNG, but the filler after them holds no valid
    // chunk, so the file is recognised and then fails to decode.
    write_file(dir / "002.png", "\x89PNG\r\n\x1a\n" + std::string(64, 'x'));
}

// Everything below `dir`: kind, mode, owner and contents, or link target.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
    // The map is sorted by path, so two snapshots compare equal whatever order the folder listing
    // came in. Times and inode numbers are not recorded: a file rewritten with the same contents,
    // mode and owner counts as unchanged.
    std::map<std::string, std::string> entries;
    // A missing folder gives the same empty map as an empty one, so a comparison of snapshots
    // alone does not tell the two apart.
    if (!fs::exists(dir))
        return entries;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        struct stat st;
        // lstat looks at the link and not at its target; with stat the S_ISLNK branch below could
        // not be reached, and a dangling link would give an error.
        lstat(e.path().c_str(), &st);
        // st_mode holds the file type as well as the permission bits, so a file that turned into a
        // folder or a FIFO of the same name shows up as a difference.
        std::string what = std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + ":" +
                           std::to_string(st.st_gid) + " ";
        // Contents are read from regular files alone. Reading a FIFO would block until a writer
        // came, and reading a device such as zero would not end, so these add just their mode and
        // owner, and a character device its number.
        if (S_ISREG(st.st_mode))
            what += read_text(e.path());
        else if (S_ISLNK(st.st_mode))
            what += fs::read_symlink(e.path()).string();
        else if (S_ISCHR(st.st_mode))
            what += std::to_string(st.st_rdev);
        entries[fs::relative(e.path(), dir).string()] = what;
    }
    return entries;
}

// Lists one level, without descending. Comparing the result with a full list also catches
// leftovers the test did not think of, such as a temporary file.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir))
        names.push_back(e.path().filename().string());
    // Directory order is unspecified, so the names are sorted to be compared with a fixed list.
    // The order is by byte: "D" comes before "a", and "000002.png" before "20231224.png".
    std::sort(names.begin(), names.end());
    return names;
}

// "{w}" in an argument stands for the case's work folder.
std::vector<std::string> expand(const std::vector<std::string>& args, const fs::path& work) {
    std::vector<std::string> out;
    // Each argument is taken as a copy, because the replacement edits it in place and the case's
    // own list must stay as written.
    for (std::string a : args) {
        // The search starts from the front again after a replacement, so several markers in one
        // argument are handled; the work path itself must not contain the marker, or the loop
        // would not end. With work /t/w, "{w}/./D/" becomes "/t/w/./D/", its odd spelling kept.
        for (auto at = a.find("{w}"); at != std::string::npos; at = a.find("{w}"))
            a.replace(at, 3, work.string());
        out.push_back(a);
    }
    return out;
}

using Make = std::function<void(const fs::path&)>;
// Checks the work folder after the run; `before` is its snapshot before.
using After = std::function<void(const fs::path&, const std::map<std::string, std::string>& before)>;

// Fails on an added, missing or altered entry alike, since whole snapshots are compared. It is the
// default check of a Case, which makes leaving no trace the rule and a changed folder the
// exception a case must spell out.
void unchanged(const fs::path& w, const std::map<std::string, std::string>& before) {
    EXPECT_EQ(snapshot(w), before) << "the run changed what it found";
}

// One row of a table for run_cases: make fills the work folder, args go to the tool after
// expansion, and status, mentions and after judge the outcome.
struct Case {
    const char* name;
    Make make;
    std::vector<std::string> args;
    // The tables use 0 for success, 1 for a run that failed and 2 for a command refused as bad
    // usage. Telling 1 from 2 is what shows at which stage the tool stopped.
    int status;
    std::string mentions; // stderr says this ({w} expanded)
    After after = unchanged;
};

// Runs each case in a fresh work folder below the scratch folder. The
// tool's own temporaries (TMPDIR) go below it too.
class ToolOutputs : public ScratchTest {
protected:
    void SetUp() override {
        ScratchTest::SetUp();
        // The value is copied into a std::string at once, because the pointer getenv returns may
        // no longer hold it after the setenv below.
        if (const char* old = std::getenv("TMPDIR"))
            old_tmpdir_ = old;
        fs::create_directories(dir_ / "tmp");
        setenv("TMPDIR", (dir_ / "tmp").c_str(), 1);
    }
    // The check for leftovers reads dir_, so it runs before the base class tears down. It applies
    // to each test of this fixture, so a run that leaves a temporary file fails its test even if
    // its outputs are right.
    void TearDown() override {
        EXPECT_TRUE(fs::is_empty(dir_ / "tmp")) << "temporary files left";
        if (old_tmpdir_)
            setenv("TMPDIR", old_tmpdir_->c_str(), 1);
        else
            unsetenv("TMPDIR");
        ScratchTest::TearDown();
    }
    // Empty means TMPDIR was not set at all. TearDown then unsets it, which is not the same as
    // setting it to an empty string.
    std::optional<std::string> old_tmpdir_;
    // Runs the rows one after another in the same folder name, each time emptied. A failed
    // expectation does not stop the loop, so one run of the test reports all rows that are wrong.
    void run_cases(const std::vector<Case>& cases) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            const fs::path w = dir_ / "w";
            fs::create_directories(w);
            c.make(w);
            // The snapshot comes after make and before the tool, so the files the case put there
            // count as found and not as changes.
            const auto before = snapshot(w);
            const auto r = run_tool(expand(c.args, w), dir_);
            EXPECT_EQ(r.status, c.status) << r.err;
            // expand takes and returns a list, so the single text is wrapped in one and the first
            // element taken back out. The search is for a substring: the message may say more than
            // the case names.
            EXPECT_NE(r.err.find(expand({c.mentions}, w)[0]), std::string::npos) << r.err;
            c.after(w, before);
            // With an error code remove_all reports a failure instead of throwing, so trouble in
            // clearing one case does not abort the others.
            std::error_code ec;
            fs::remove_all(w, ec);
        }
    }
    // Tests that make device nodes or files of another owner ask this first and skip themselves
    // when the effective user is not root.
    bool root() const { return geteuid() == 0; }
};

const Make nothing = [](const fs::path&) {};

TEST_F(ToolOutputs, CollidingOrOccupiedOutputsAreRefusedBeforeAnyWork) {
    const Make world = [](const fs::path& w) {
        write_mask(w / "masks/000000.png");
        write_mask(w / "masks/000001.png");
        write_file(w / "clip.avi", "not a video: opening it would fail with status 1");
        // The link's target is relative to the folder that holds it, so alias leads to masks
        // beside it.
        fs::create_directory_symlink("masks", w / "alias");
        write_file(w / "busy/notes.txt", "mine");
    };
    // Refused before the input is opened: clip.avi would be an input error.
    const auto refused = [&](const char* name, std::vector<std::string> args, const char* mentions) {
        return Case{name, world,    std::move(args),
                    2,    mentions, [](const fs::path& w, const auto& before) {
                        // The wrapper makes the case compare the whole work folder, so a refusal
                        // that had already made an output folder fails here even with the right
                        // status and message.
                        unchanged(w, before); }};
    };
    // The rows set outputs against each other, then outputs against the input, then one output
    // inside another. D does not exist when the tool compares it, so "{w}/D" and "{w}/./D/" must
    // be matched without the folder being there; alias needs the link followed.
    run_cases({
        refused("events and overlay one file", {"--demo", "--events", "{w}/x.avi", "--overlay", "{w}/x.avi"},
                "same place"),
        refused("overlay and mask folders one folder", {"--demo", "--overlay", "{w}/D", "--mask-dir", "{w}/D"},
                "same place"),
        refused("one folder by two spellings", {"--demo", "--debug-dir", "{w}/D", "--mask-dir", "{w}/./D/"},
                "same place"),
        refused("mask folder is the input folder", {"{w}/masks", "--mask-dir", "{w}/masks"}, "input folder"),
        refused("overlay folder is the input through a link", {"{w}/masks", "--overlay", "{w}/alias"},
                "input folder"),
        refused("debug folder is a pattern's folder", {"{w}/masks/%06d.png", "--debug-dir", "{w}/masks"},
                "input folder"),
        refused("overlay video is the input video", {"{w}/clip.avi", "--overlay", "{w}/clip.avi"}, "is the input"),
        refused("events over the input's timestamps", {"{w}/masks", "--events", "{w}/masks/timestamps.txt"},
                "timestamps.txt"),
        refused("events named like a frame of the mask folder",
                {"--demo", "--mask-dir", "{w}/D", "--events", "{w}/D/000003.png"}, "inside"),
        refused("an output folder inside another", {"--demo", "--mask-dir", "{w}/out", "--debug-dir", "{w}/out/dbg"},
                "inside"),
        refused("overlay of an unknown kind", {"--demo", "--overlay", "{w}/ov.mov"}, ".avi or .mkv (MJPEG), .mp4"),
        refused("a folder that holds a user's file", {"--demo", "--debug-dir", "{w}/busy"}, "--force"),
    });
    // One line pointing at --help, nothing on standard output.
    const auto r = run_tool({"--demo", "--overlay", (dir_ / "ov.mov").string()}, dir_);
    // A usage error must fit on one line, so that a long option list does not push the reason off
    // the screen.
    EXPECT_EQ(line_count(r.err), 1) << r.err;
    EXPECT_NE(r.err.find("--help"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
}

TEST_F(ToolOutputs, FoldersKeepWhatTheRunDidNotWriteAndFailedRunsLeaveThemAsFound) {
    const After force_kept = [](const fs::path& w, const auto& before) {
        EXPECT_EQ(read_text(w / "ov/20231224.png"), "a user's picture");
        EXPECT_EQ(read_text(w / "ov/notes.txt"), "notes");
        // The run asks for 3 frames, so three numbered names join the user's two files. The list
        // is exact: a frame too many or a forgotten temporary file fails it.
        EXPECT_EQ(names_in(w / "ov"),
                  (std::vector<std::string>{"000000.png", "000001.png", "000002.png", "20231224.png", "notes.txt"}));
        // The text put under this name does not decode, and imread then returns an empty picture
        // of size 0x0. Getting 320x240 shows that a real frame took its place.
        EXPECT_EQ(cv::imread((w / "ov/000000.png").string()).size(), cv::Size(320, 240)) << "not replaced";
        EXPECT_NE(snapshot(w), before);
    };
    // Leaves the outputs of an earlier two-frame run beside an input that breaks at its third
    // frame. The two good frames map to 000000.png and 000001.png, the very names already taken,
    // so a tool that replaced files as it went would be caught.
    const Make earlier_run = [](const fs::path& w) {
        failing_masks(w / "in");
        for (const char* d : {"m", "ov"}) {
            write_file(w / d / "000000.png", "earlier frame 0");
            write_file(w / d / "000001.png", "earlier frame 1");
        }
        write_file(w / "m/timestamps.txt", "5\n6\n");
        write_file(w / "e.jsonl", "earlier events\n");
    };
    run_cases({
        {"--force into a user's folder replaces only the names it writes",
         [](const fs::path& w) {
             // Eight digits and .png look much like a frame name, but the run's own names have six
             // digits, so this file must stay. The message has to mention it.
             write_file(w / "ov/20231224.png", "a user's picture");
             // This one has the name of the run's first frame and is meant to be replaced.
             write_file(w / "ov/000000.png", "an earlier frame");
             write_file(w / "ov/notes.txt", "notes");
         },
         {"--demo", "--quiet", "--frames", "3", "--overlay", "{w}/ov", "--force", "--events", "{w}/e.jsonl"},
         0,
         "20231224.png",
         force_kept},
        {"a failed --force run leaves every folder and file as it found them",
         earlier_run,
         {"{w}/in", "--force", "--mask-dir", "{w}/m", "--overlay", "{w}/ov", "--debug-dir", "{w}/dbg", "--events",
          "{w}/e.jsonl"},
         1,
         "{w}/in/002.png"},
        {"a failed run removes the folders it made, not those it found",
         [](const fs::path& w) {
             failing_masks(w / "in");
             // The folder is empty before the run. A cleanup that removed each folder it found
             // empty would take this one along with a and b, and the snapshots would differ.
             fs::create_directories(w / "kept");
         },
         {"{w}/in", "--mask-dir", "{w}/kept/a/b", "--events", "{w}/new/deeper/e.jsonl", "--overlay",
          "{w}/kept/v.avi"},
         1,
         "{w}/in/002.png"},
        {"events naming a folder fail before the first frame",
         [](const fs::path& w) {
             // The input is broken at frame 2 here as well, which makes the message show the order
             // of events: had the frames been read first, it would name 002.png instead of evdir.
             failing_masks(w / "in");
             fs::create_directories(w / "evdir");
         },
         {"{w}/in", "--events", "{w}/evdir", "--mask-dir", "{w}/m"},
         1,
         "{w}/evdir: is a folder"},
        {"an overlay below a file fails before the first frame",
         [](const fs::path& w) {
             failing_masks(w / "in");
             // No folder can be made below a regular file, so opening ov.avi must fail on its
             // parent; the error names plain and not the video.
             write_file(w / "plain", "a file");
         },
         {"{w}/in", "--overlay", "{w}/plain/ov.avi"},
         1,
         "{w}/plain is a file"},
        {"an overlay folder that is a file fails before the first frame",
         [](const fs::path& w) {
             failing_masks(w / "in");
             write_file(w / "frames", "a file");
         },
         {"{w}/in", "--overlay", "{w}/frames", "--events", "{w}/e.jsonl"},
         1,
         "{w}/frames: exists and is not a folder"},
    });
}

// The usual rerun: refused into the earlier run's folders, then with
// --force its outputs replace the earlier ones name for name, and the
// masks it wrote repeat its events.
TEST_F(ToolOutputs, ARerunReplacesTheEarlierRunOnlyWithForce) {
    const fs::path w = dir_ / "w";
    // Both runs differ in nothing but --min-size and --force, so a changed result comes from one
    // of these two.
    const auto run = [&](const char* min_size, bool force) {
        std::vector<std::string> args{"--demo",      "--quiet",
                                      "--frames",    "12",
                                      "--mask-dir",  (w / "m").string(),
                                      "--overlay",   (w / "ov").string(),
                                      "--debug-dir", (w / "dbg").string(),
                                      "--events",    (w / "e.jsonl").string(),
                                      "--min-size",  min_size};
        if (force)
            args.push_back("--force");
        return run_tool(args, dir_);
    };
    // The work folder does not exist yet and none is made here: the first run has to create it
    // together with its outputs, and needs no --force to do so.
    ASSERT_EQ(run("5", false).status, 0);
    const auto first = snapshot(w);
    const auto refused = run("3", false);
    EXPECT_EQ(refused.status, 2) << refused.err;
    EXPECT_NE(refused.err.find("not empty"), std::string::npos) << refused.err;
    // The refused run used another --min-size, so had it written its outputs before noticing the
    // full folders, the contents would most likely differ here.
    EXPECT_EQ(snapshot(w), first);
    const auto forced = run("3", true);
    ASSERT_EQ(forced.status, 0) << forced.err;
    const auto second = snapshot(w);
    EXPECT_NE(read_text(w / "e.jsonl"), first.at("e.jsonl"));
    for (const auto& [name, what] : first)
        EXPECT_TRUE(second.count(name)) << name;
    // All earlier names are present by the loop above, so an equal count means the two sets of
    // names are the same, with no file added.
    EXPECT_EQ(second.size(), first.size()) << "files besides the earlier run's names";
    // The masks go back in as input with the same --min-size as the forced run. No --events is
    // given, so the events come on standard output and can be compared with the file byte for
    // byte. Had --force left older masks in the folder, the two would disagree.
    const auto again = run_tool({(w / "m").string(), "--quiet", "--min-size", "3"}, dir_);
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out, read_text(w / "e.jsonl"));
}

TEST_F(ToolOutputs, LinksAndFifosAreWrittenThroughNotReplaced) {
    const fs::path w = dir_ / "w";
    // Events through a dangling relative link, timestamps.txt through a link
    // out of the mask folder.
    write_file(w / "times.txt", "old times\n");
    fs::create_directories(w / "m");
    // Relative to the folder m that holds the link, "../times.txt" is times.txt in the work
    // folder.
    fs::create_symlink("../times.txt", w / "m/timestamps.txt");
    // The folder sub is made on the next line but real.jsonl is not, so the link dangles until the
    // tool creates its target.
    fs::create_symlink("sub/real.jsonl", w / "link.jsonl");
    fs::create_directories(w / "sub");
    ASSERT_EQ(mkfifo((w / "events.fifo").c_str(), 0644), 0);
    ASSERT_EQ(mkfifo((w / "video.avi").c_str(), 0644), 0);
    // Opening a FIFO for reading waits for a writer, so the reading is done on a thread of its
    // own. The path is copied into the thread, but the string is held by reference: it must
    // outlive the thread, and may be looked at only after the join.
    const auto drain = [](const fs::path& fifo, std::string& got) {
        return std::thread([fifo, &got] { got = read_text(fifo); });
    };
    // A reader that never got a writer (the run failed early) is let go.
    const auto release = [](const fs::path& fifo) {
        // With O_NONBLOCK this open succeeds if a reader is there and fails at once if not, so it
        // cannot hang. Succeeding, it lets a waiting reader's open return, and the close after it
        // gives that reader an end of file.
        const int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0)
            close(fd);
    };

    // The folder m already holds the timestamps.txt link and so is not empty, which is refused
    // without --force.
    const auto linked = run_tool({"--demo", "--quiet", "--frames", "5", "--events", (w / "link.jsonl").string(),
                                  "--mask-dir", (w / "m").string(), "--force"},
                                 dir_);
    ASSERT_EQ(linked.status, 0) << linked.err;
    EXPECT_TRUE(fs::is_symlink(w / "link.jsonl"));
    EXPECT_TRUE(fs::is_symlink(w / "m/timestamps.txt"));
    // One line per frame: 5 frames give 5 lines. Had the tool appended to the old text, there
    // would be 6.
    EXPECT_EQ(line_count(read_text(w / "times.txt")), 5);
    const std::string events = read_text(w / "sub/real.jsonl");
    EXPECT_FALSE(parse_jsonl(events).empty());

    std::string from_events, from_video;
    // Both readers start before the tool, whose own open for writing would otherwise wait for
    // them.
    auto events_reader = drain(w / "events.fifo", from_events);
    auto video_reader = drain(w / "video.avi", from_video);
    const auto piped = run_tool({"--demo", "--quiet", "--frames", "5", "--events", (w / "events.fifo").string(),
                                 "--overlay", (w / "video.avi").string()},
                                dir_);
    release(w / "events.fifo");
    release(w / "video.avi");
    // The joins come before the next ASSERT, which may return from the test: destroying a
    // std::thread that was not joined ends the whole program.
    events_reader.join();
    video_reader.join();
    EXPECT_EQ(piped.status, 0) << piped.err;
    // The same demo with the same 5 frames went to a file before, so the pipe must have carried
    // the very same bytes.
    EXPECT_EQ(from_events, events);
    // An AVI file starts with the four bytes RIFF. substr from 0 is valid on an empty string too,
    // so a reader that got nothing fails here without throwing.
    ASSERT_EQ(from_video.substr(0, 4), "RIFF");
    // A FIFO cannot seek, so what came through has to be a readable AVI in the order it was sent.
    // The copy lies outside the work folder, or the list of names at the end would not match.
    write_file(dir_ / "copy.avi", from_video);
    cv::VideoCapture capture((dir_ / "copy.avi").string());
    int frames = 0;
    for (cv::Mat f; capture.read(f); ++frames)
        EXPECT_EQ(f.size(), cv::Size(320, 240));
    EXPECT_EQ(frames, 5);

    struct stat st;
    for (const char* fifo : {"events.fifo", "video.avi"}) {
        // lstat and not stat, so a link put in the FIFO's place would not pass for it.
        ASSERT_EQ(lstat((w / fifo).c_str(), &st), 0);
        EXPECT_TRUE(S_ISFIFO(st.st_mode)) << fifo << " was replaced";
    }
    EXPECT_EQ(names_in(w),
              (std::vector<std::string>{"events.fifo", "link.jsonl", "m", "sub", "times.txt", "video.avi"}));
}

TEST_F(ToolOutputs, DevicesStayDevicesAndFilesKeepTheirModeAndOwner) {
    if (!root())
        GTEST_SKIP() << "making device nodes and files of another owner needs root";
    const fs::path w = dir_ / "w";
    fs::create_directories(w);
    // Nodes of our own, never the system's /dev/null: (1, 3) is null, (1, 5) zero.
    ASSERT_EQ(mknod((w / "null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
    ASSERT_EQ(mknod((w / "zero").c_str(), S_IFCHR | 0666, makedev(1, 5)), 0);
    // The tool picks the kind of video from the name, so the device gets one ending in .avi
    // through a link. What is written to zero is discarded.
    fs::create_symlink("zero", w / "sink.avi");
    write_file(w / "owned.jsonl", "old events\n");
    // User and group are different numbers, so a mix-up of the two would show in the checks below.
    ASSERT_EQ(chown((w / "owned.jsonl").c_str(), 1234, 5678), 0);
    // chmod sets the exact bits; a mode given at creation would pass through the umask.
    ASSERT_EQ(chmod((w / "owned.jsonl").c_str(), 0640), 0);

    // A terminal of our own: a pseudo-terminal opened here, reached through a
    // link in the folder (devpts refuses its nodes made elsewhere, and makes
    // no files).
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    // grantpt and unlockpt have to come before the slave side is opened, which fails while the
    // pair is locked.
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    // O_NOCTTY keeps this from becoming the test process's controlling terminal. The descriptor
    // stays open over the whole run, so the terminal does not hang up when the tool closes its
    // own.
    const int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);
    termios raw{};
    tcgetattr(slave, &raw);
    // Raw mode turns output processing off. Otherwise the terminal could turn "\n" into "\r\n",
    // and the text would not equal the events file.
    cfmakeraw(&raw);
    tcsetattr(slave, TCSANOW, &raw);
    fs::create_symlink(ptsname(master), w / "tty");
    // Nobody reads the master side during the run, so the events must fit into the terminal's
    // buffer, or the tool would wait for room. Keep the frame count small.
    const auto to_tty = run_tool({"--demo", "--quiet", "--frames", "5", "--events", (w / "tty").string()}, dir_);
    EXPECT_EQ(to_tty.status, 0) << to_tty.err;
    std::string on_screen;
    // The slave is still open, so a plain read would wait once the buffer is drained. With
    // O_NONBLOCK it returns -1 instead, which ends the loop below.
    fcntl(master, F_SETFL, O_NONBLOCK);
    char chunk[4096];
    for (ssize_t n; (n = read(master, chunk, sizeof chunk)) > 0;)
        on_screen.append(chunk, static_cast<std::size_t>(n));
    close(slave);
    close(master);

    const auto to_devices = run_tool({"--demo", "--quiet", "--frames", "5", "--events", (w / "null").string(),
                                      "--overlay", (w / "sink.avi").string()},
                                     dir_);
    EXPECT_EQ(to_devices.status, 0) << to_devices.err;
    const auto to_owned = run_tool({"--demo", "--quiet", "--frames", "5", "--events", (w / "owned.jsonl").string()},
                                   dir_);
    EXPECT_EQ(to_owned.status, 0) << to_owned.err;

    struct stat st;
    for (const auto& [node, minor] : {std::pair{"null", 3u}, std::pair{"zero", 5u}}) {
        ASSERT_EQ(lstat((w / node).c_str(), &st), 0);
        EXPECT_TRUE(S_ISCHR(st.st_mode)) << node << " is no longer a device";
        // Followed by a parenthesis, minor is the macro from sys/sysmacros.h; standing alone it is
        // the loop's variable. The comparison fails if the node became some other device.
        EXPECT_EQ(minor(st.st_rdev), minor) << node;
    }
    EXPECT_TRUE(fs::is_symlink(w / "sink.avi"));
    ASSERT_EQ(stat((w / "owned.jsonl").c_str(), &st), 0);
    // 07777 keeps the permission bits with setuid, setgid and sticky, and drops the file type that
    // st_mode also holds.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 5678u);
    EXPECT_FALSE(parse_jsonl(read_text(w / "owned.jsonl")).empty());
    // Both runs make the same 5 demo frames, so the terminal must have received what the file did.
    EXPECT_EQ(on_screen, read_text(w / "owned.jsonl"));
    EXPECT_TRUE(fs::is_symlink(w / "tty"));
    EXPECT_EQ(names_in(w), (std::vector<std::string>{"null", "owned.jsonl", "sink.avi", "tty", "zero"}));
}

// A user who may write a file but not give a new one its owner gets it
// written in place; a file the user may not write is refused, although its
// folder would let the run replace it.
TEST_F(ToolOutputs, AnotherUsersFileKeepsItsOwnerAndAReadOnlyFileIsKept) {
    if (!root())
        GTEST_SKIP() << "files of another owner and a run as another user need root";
    // The user the tool runs as here. The test itself runs as root, so the two files below belong
    // to uid 0.
    const uid_t nobody = 65534;
    const fs::path w = dir_ / "w";
    write_file(w / "shared.jsonl", "old events\n");
    write_file(w / "readonly.jsonl", "keep me\n");
    // Writable for everyone, so the other user can change the contents but, not being root, cannot
    // give a new file to uid 0.
    chmod((w / "shared.jsonl").c_str(), 0666);
    chmod((w / "readonly.jsonl").c_str(), 0644);
    chmod(dir_.c_str(), 0777);
    // Write permission on the folder lets the other user create files in it and rename them over
    // others. A refusal of readonly.jsonl thus has to come from the mode of the file and not from
    // the folder.
    chmod(w.c_str(), 0777);
    // The tool's temporaries go here, so the other user needs to write in it as well.
    chmod((dir_ / "tmp").c_str(), 0777);

    const auto shared =
        run_tool_as(nobody, {"--demo", "--quiet", "--frames", "3", "--events", (w / "shared.jsonl").string()}, dir_);
    EXPECT_EQ(shared.status, 0) << shared.err;
    struct stat st;
    ASSERT_EQ(stat((w / "shared.jsonl").c_str(), &st), 0);
    // A new file renamed into place would belong to 65534, so uid 0 shows that the old file was
    // written in place.
    EXPECT_EQ(st.st_uid, 0u) << "the file changed hands";
    EXPECT_EQ(st.st_mode & 07777, 0666u);
    EXPECT_FALSE(parse_jsonl(read_text(w / "shared.jsonl")).empty());

    const auto readonly =
        run_tool_as(nobody, {"--demo", "--quiet", "--frames", "3", "--events", (w / "readonly.jsonl").string()},
                    dir_);
    EXPECT_EQ(readonly.status, 1) << readonly.err;
    // The expected text is looked up with strerror and not spelled out, so it follows the C
    // library's wording.
    EXPECT_NE(readonly.err.find(std::strerror(EACCES)), std::string::npos) << readonly.err;
    EXPECT_EQ(read_text(w / "readonly.jsonl"), "keep me\n");
    EXPECT_EQ(names_in(w), (std::vector<std::string>{"readonly.jsonl", "shared.jsonl"}));
}

// Set in the copy of a test that runs in a namespace of its own.
constexpr const char* kOwnNamespace = "PELMORA_TEST_OWN_NAMESPACE";

// Runs the current test again in a user and mount namespace of its own, as
// that namespace's root: it may mount without being root, and its mounts go
// with its last process however it ends (a kill on a timeout included). The
// inner run's outcome is this test's.
void rerun_in_own_namespace(const fs::path& scratch) {
    // Starts a command, waits for it and returns its status with all it printed. The arguments are
    // taken by value, since argv points into them and they must live until the child has started.
    const auto run = [&](std::vector<std::string> args, bool inner) {
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        // posix_spawnp finds the end of the argument list by this null pointer.
        argv.push_back(nullptr);
        EnvironmentWith env(std::string(kOwnNamespace) + "=1");
        const fs::path out = scratch / "namespace.out";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        // The output goes to a file and not to a pipe, so the child cannot block on a full pipe
        // while this side just waits for it to end.
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // Standard error is made a copy of descriptor 1, which must have been redirected first;
        // the actions run in the order they were added.
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        RunResult r;
        pid_t pid = -1;
        // The p in the name means a search along PATH, which finds unshare. The call returns an
        // error number, not -1, so success is 0. The marker variable goes to the inner run alone;
        // the probe gets the plain environment.
        if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), inner ? env.data() : environ) == 0)
            r.status = wait_tool(pid);
        posix_spawn_file_actions_destroy(&actions);
        r.out = read_text(out);
        fs::remove(out);
        return r;
    };
    const std::vector<std::string> unshare{"unshare", "--user", "--map-root-user", "--mount"};
    std::vector<std::string> probe = unshare;
    // The probe runs a command that does nothing but succeed. If it fails, namespaces are not
    // available here, and the test is skipped; without the probe that would look like a failure of
    // the test itself.
    probe.push_back("true");
    if (const auto r = run(probe, false); r.status != 0)
        GTEST_SKIP() << "no user and mount namespace here: " << r.out;
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::vector<std::string> args = unshare;
    // The link is resolved here, in the test process. Passed on as it is, /proc/self/exe would
    // name whatever program opens it.
    args.push_back(fs::read_symlink("/proc/self/exe").string());
    // The filter is the full name of the running test, so the inner process runs this one and no
    // other.
    args.push_back(std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name());
    // Passing true sets the marker variable, by which the inner copy knows to run the test body.
    // Without it the copy would start another copy, and so on.
    const auto r = run(args, true);
    // A skipped test still ends the inner process with status 0, so the skip is looked for in the
    // output and passed on; otherwise it would count as a pass.
    if (r.status == 0 && r.out.find("[  SKIPPED ]") != std::string::npos)
        GTEST_SKIP() << r.out;
    EXPECT_EQ(r.status, 0) << r.out;
    // A filter that matches no test also ends with status 0, so the summary must say that one test
    // passed.
    EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
}

// A small tmpfs mounted inside the test's folder, unmounted however the test ends.
class Tmpfs {
public:
    // A failed mount does not throw; it is kept in mounted_, and the caller must ask before
    // relying on the small size. Otherwise the folder is an ordinary one on the big disk.
    Tmpfs(const fs::path& at, const char* size) : at_(at) {
        fs::create_directories(at);
        mounted_ = mount("tmpfs", at.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, (std::string("size=") + size).c_str()) ==
                   0;
    }
    ~Tmpfs() {
        // A plain umount fails while something still uses the mount. The detach then takes it out
        // of the folder tree at once and lets the kernel finish when the last user is gone.
        if (mounted_ && umount(at_.c_str()) != 0)
            umount2(at_.c_str(), MNT_DETACH);
    }
    // Two copies would both unmount the same place, so copying is ruled out.
    Tmpfs(const Tmpfs&) = delete;
    Tmpfs& operator=(const Tmpfs&) = delete;
    bool mounted() const { return mounted_; }

private:
    fs::path at_;
    bool mounted_ = false;
};

TEST_F(ToolOutputs, FullDiskFailsTheRunAndLeavesNothing) {
    // In the outer process the helper's verdict is the whole test, hence the return; only the copy
    // that has the variable goes on to mount anything.
    if (std::getenv(kOwnNamespace) == nullptr)
        return rerun_in_own_namespace(dir_);
    const fs::path w = dir_ / "w";
    // A local of the test body, so it is unmounted before TearDown.
    Tmpfs full(w / "full", "64k");
    ASSERT_TRUE(full.mounted()) << "cannot mount a tmpfs (" << std::strerror(errno) << ")";
    // The demo's outputs are larger than 64 KiB each; the run's other
    // outputs, on the roomy disk, must go too.
    struct FullCase {
        // Paths are written relative to the work folder and completed in the loop below. The
        // second entry is the output on the small disk, which also names the case in a failure.
        std::vector<std::string> args;
        std::string reason;
    };
    // Each kind of output takes its turn on the small disk while others go to roomy. The three
    // video endings are separate cases because each container has a writer of its own to fail.
    const std::vector<FullCase> cases{
        {{"--overlay", "full/ov.avi", "--mask-dir", "roomy/masks", "--events", "roomy/e.jsonl"},
         "No space left on device"},
        {{"--overlay", "full/ov.mp4", "--events", "roomy/e.jsonl", "--mask-dir", "roomy/masks"},
         "No space left on device"},
        {{"--overlay", "full/ov.mkv", "--events", "roomy/e.jsonl", "--mask-dir", "roomy/masks"},
         "No space left on device"},
        {{"--overlay", "full/frames", "--events", "roomy/e.jsonl", "--debug-dir", "roomy/debug"},
         "No space left on device"},
        {{"--mask-dir", "full/masks", "--events", "roomy/e.jsonl", "--overlay", "roomy/ov.avi"},
         "No space left on device"},
        {{"--debug-dir", "full/debug", "--events", "roomy/e.jsonl", "--overlay", "roomy/ov.avi"},
         "No space left on device"},
        {{"--events", "full/e.jsonl", "--mask-dir", "roomy/masks"}, "full/e.jsonl: write error (No space left"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args{"--demo", "--quiet"};
        // An argument with a slash is a path and goes below the work folder: "full/ov.avi" is
        // completed, "--overlay" is passed as it is.
        for (const auto& a : c.args)
            args.push_back(a.find('/') != std::string::npos ? (w / a).string() : a);
        SCOPED_TRACE(c.args[1]);
        const auto r = run_tool(args, dir_);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
        EXPECT_EQ(line_count(r.err), 1) << r.err;
        // Needed by the next case as well, which uses the same 64 KiB: leftovers would take up its
        // room.
        EXPECT_TRUE(fs::is_empty(w / "full")) << "left on the full disk";
        // The run made roomy itself, so the folder has to go and not just the files in it.
        EXPECT_FALSE(fs::exists(w / "roomy")) << "outputs on another disk kept";
    }
}

// Boxes that move across a still background, as Matroska (read from a pipe
// as it is written): enough events to fill a small disk.
void write_moving_boxes(const fs::path& path, int frames) {
    cv::VideoWriter video(path.string(), cv::CAP_FFMPEG, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 25,
                          cv::Size(160, 120));
    ASSERT_TRUE(video.isOpened());
    for (int n = 0; n < frames; ++n) {
        cv::Mat picture(120, 160, CV_8UC3, cv::Scalar(40, 40, 40));
        // Four 12x12 boxes, each in its own row and moving 2 to 5 pixels a frame. At n = 10, box 1
        // is at (30 + 30) % 140 = 60. The modulo keeps x at 139 or less, so the right edge is at
        // most 151 of 160; the lowest box ends at 92 + 12 = 104 of 120.
        for (int b = 0; b < 4; ++b)
            picture(cv::Rect((n * (2 + b) + 30 * b) % 140, 8 + 28 * b, 12, 12)).setTo(cv::Scalar(255, 255, 255));
        video.write(picture);
    }
}

// A live run's events on a full disk: the failed write is cut back to the
// last whole line, and the next run, after space was freed, does not go on
// from a part line an earlier run left.
TEST_F(ToolOutputs, FullDiskLeavesTheLiveEventsInWholeLines) {
    if (std::getenv(kOwnNamespace) == nullptr)
        return rerun_in_own_namespace(dir_);
    const fs::path w = dir_ / "w";
    Tmpfs disk(w / "full", "64k");
    ASSERT_TRUE(disk.mounted()) << "cannot mount a tmpfs (" << std::strerror(errno) << ")";
    const fs::path video = w / "boxes.mkv", events = w / "full/e.jsonl", filler = w / "full/filler";
    write_moving_boxes(video, 200);
    // 40 of the 64 KiB are taken, so the first run has at most 24 KiB for its events and fails
    // early.
    write_file(filler, std::string(40 << 10, 'x'));
    const std::vector<std::string> args{"-",       "--every-frame", "--clock",      "stream",
                                        "--quiet", "--events",      events.string()};
    // Counts the "scene" lines, of which a run writes one at its start; this gives the number of
    // runs recorded in the file.
    const auto scenes = [](const std::vector<nlohmann::json>& lines) {
        return std::count_if(lines.begin(), lines.end(), [](const auto& j) { return j["event"] == "scene"; });
    };

    const auto first = run_tool(args, dir_, video);
    EXPECT_EQ(first.status, 1) << first.err;
    EXPECT_NE(first.err.find(events.string() + ": write error (No space left on device)"), std::string::npos)
        << first.err;
    // Kept as bytes, so the second run can be checked to have left this part alone.
    const std::string kept = read_text(events);
    ASSERT_FALSE(kept.empty());
    EXPECT_EQ(kept.back(), '\n') << "a part line at the end";
    const auto first_lines = parse_jsonl(kept);
    // Shows that the disk filled up in mid-run, after a good number of whole lines, and not at the
    // first write.
    ASSERT_GE(first_lines.size(), 10u);
    EXPECT_EQ(first_lines[0]["event"], "scene");

    // Space freed; a run killed in a write has left a part line at the end.
    fs::remove(filler);
    // The temporary stream closes at the end of this statement, so the part line is on disk before
    // the second run starts. It has no newline, so an event appended straight after it would be
    // joined to it.
    std::ofstream(events, std::ios::app) << R"({"frame":9,"time_ns":1,"ev)";
    const auto second = run_tool(args, dir_, video);
    // Without the filler there is more room but still just 64 KiB in all, so the second run fills
    // the disk too and its end is tested in the same way.
    EXPECT_EQ(second.status, 1) << second.err;
    const std::string after = read_text(events);
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(after.back(), '\n') << "a part line at the end";
    EXPECT_EQ(after.substr(0, kept.size()), kept) << "the first run's lines changed";
    const auto lines = parse_jsonl(after);
    // Checked first because the next line reads the element just past the first run's lines.
    ASSERT_GT(lines.size(), first_lines.size());
    // With k lines kept, index k is the first new one. It has to be the second run's "scene" line,
    // so the part line is gone and not merely closed with a newline.
    EXPECT_EQ(lines[first_lines.size()]["event"], "scene") << "the second run does not start on a line of its own";
    EXPECT_EQ(scenes(lines), 2);
}

TEST_F(ToolOutputs, VideoFrameSizesACodecCannotHoldAreNamed) {
    const fs::path w = dir_ / "w";
    // 70000 does not fit the 16 bits JPEG has for the length of a side, at most 65535. The height
    // of 2 keeps the picture small.
    write_mask(w / "wide/0.png", 70000, 2);
    const auto before = snapshot(w);
    struct SizeCase {
        const char* ext;
        const char* mentions;
    };
    // .avi and .mkv hold MJPEG, so their message gives the limit of 65535; for .mp4 it gives the
    // size that was asked for.
    for (const auto& c : {SizeCase{".avi", "65535"}, SizeCase{".mkv", "65535"}, SizeCase{".mp4", "70000x2"}}) {
        SCOPED_TRACE(c.ext);
        const auto r = run_tool({(w / "wide").string(), "--quiet", "--overlay", (w / "ov").string() + c.ext}, dir_);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find(c.mentions), std::string::npos) << r.err;
        // The codec is there and the size is the trouble, so a message about a missing codec would
        // send the user the wrong way.
        EXPECT_EQ(r.err.find("no codec"), std::string::npos) << r.err;
        // Without --events they go to standard output, which cannot be taken back. The failure
        // must therefore come before the first event is printed.
        EXPECT_EQ(r.out, "") << "events of a failed run";
        EXPECT_EQ(snapshot(w), before);
    }
    // Odd sides, which the writers would round down, get a black edge.
    for (int n = 0; n < 3; ++n)
        write_mask(w / "odd" / (std::to_string(n) + ".png"), 33, 25);
    for (const char* ext : {".avi", ".mp4", ".mkv"}) {
        SCOPED_TRACE(ext);
        const fs::path video = w / (std::string("odd") + ext);
        const auto r = run_tool({(w / "odd").string(), "--quiet", "--overlay", video.string()}, dir_);
        ASSERT_EQ(r.status, 0) << r.err;
        cv::VideoCapture capture(video.string());
        int frames = 0;
        for (cv::Mat f; capture.read(f); ++frames) {
            // 33x25 is rounded up to even sides, 34x26. The pixel reads below need a picture of
            // this size, hence the ASSERT.
            ASSERT_EQ(f.size(), cv::Size(34, 26));
            // at takes row, then column. Row 4, column 6 lies inside the blob (rows 1 to 6,
            // columns 2 to 11), while row 20, column 20 lies outside. The bounds of 100 and 40
            // leave room for lossy compression.
            EXPECT_GT(f.at<cv::Vec3b>(4, 6)[0], 100) << "the mask's blob, in place";
            EXPECT_LT(f.at<cv::Vec3b>(20, 20)[0], 40) << "the mask's background";
        }
        EXPECT_EQ(frames, 3);
    }
}

TEST_F(ToolOutputs, StopSignalsLeaveNothingButTheEventsAlreadySent) {
    const fs::path w = dir_ / "w";
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal));
        // Made anew for each signal, and expected to be empty at the end of each round, so one
        // signal's leftovers cannot pass unseen into the next.
        fs::create_directories(w);
        auto run = start_tool({"--demo", "--events", "-", "--overlay", (w / "ov.avi").string(), "--mask-dir",
                               (w / "m").string(), "--debug-dir", (w / "dbg").string()},
                              dir_, std::to_string(signal));
        // Must hold before the kill below: a pid of -1 there would send the signal to every
        // process this user may signal.
        ASSERT_GT(run.pid, 0);
        // Mid-run: the first frame with events is out, and the tool cannot
        // finish while the pipe is not read (the demo's events outgrow it).
        read_lines(run, 1);
        kill(run.pid, signal);
        const auto r = finish_tool(run);
        // The shell's convention for a death by signal: SIGINT is 2 and gives 130, SIGTERM is 15
        // and gives 143, SIGHUP is 1 and gives 129.
        EXPECT_EQ(r.status, 128 + signal) << r.err;
        const int sent = line_count(r.out);
        ASSERT_GT(sent, 0);
        EXPECT_EQ(parse_jsonl(r.out).size(), static_cast<std::size_t>(sent)) << "a partial line went out";
        // Lines on standard output cannot be withdrawn, so the message has to own up to them, with
        // the same number the reader counted.
        EXPECT_NE(r.err.find(std::to_string(sent) + " event lines went to standard output"), std::string::npos)
            << r.err;
        EXPECT_EQ(r.err.find("nothing written"), std::string::npos) << r.err;
        // front() needs at least one name. The text after << is evaluated only when the check
        // fails, and then the folder is not empty.
        EXPECT_TRUE(fs::is_empty(w)) << "left: " << names_in(w).front();
    }
}

TEST_F(ToolOutputs, AStopWhileWaitingForAFifoReaderLeavesNothing) {
    const fs::path w = dir_ / "w";
    fs::create_directories(w);
    ASSERT_EQ(mkfifo((w / "events.fifo").c_str(), 0644), 0);
    // The other outputs are open (folders made, temporaries reserved) while
    // the events wait for a reader that never comes.
    auto run = start_tool({"--demo", "--events", (w / "events.fifo").string(), "--overlay",
                           (w / "new/ov.avi").string(), "--mask-dir", (w / "new/m").string()},
                          dir_, "fifo");
    ASSERT_GT(run.pid, 0);
    // On Linux this file names the kernel function a process sleeps in. Opening a FIFO without a
    // partner sleeps in wait_for_partner, which shows that the tool has got that far.
    const fs::path wchan = "/proc/" + std::to_string(run.pid) + "/wchan";
    bool waiting = false;
    // Looks up to 1000 times, 10 ms apart, so it gives up after about 10 seconds.
    for (int i = 0; i < 1000 && !waiting; ++i) {
        waiting = read_text(wchan) == "wait_for_partner";
        if (!waiting)
            usleep(10000);
    }
    // Sent even if the wait was not seen, and the tool is collected before the skip below;
    // otherwise it would stay behind, running.
    kill(run.pid, SIGTERM);
    const auto r = finish_tool(run);
    if (!waiting)
        GTEST_SKIP() << "cannot see the tool wait in " << wchan;
    EXPECT_EQ(r.status, 128 + SIGTERM) << r.err;
    EXPECT_NE(r.err.find("interrupted after 0 frames; nothing written"), std::string::npos) << r.err;
    // The folder new was made by the run and has to go with its contents; the FIFO was there
    // before and stays.
    EXPECT_EQ(names_in(w), std::vector<std::string>{"events.fifo"});
}

TEST_F(ToolOutputs, AReaderThatGoesAwayFailsTheRunAndLeavesNothing) {
    const fs::path w = dir_ / "w";
    fs::create_directories(w);
    auto run = start_tool({"--demo", "--overlay", (w / "ov.avi").string(), "--mask-dir", (w / "m").string()}, dir_,
                          "pipe");
    ASSERT_GT(run.pid, 0);
    // One line read means the tool has begun to write, so the close below hits it in mid-run.
    read_lines(run, 1);
    close(run.out); // as `| head -1` does
    // The old number is closed and might soon be given to another file, so run must not keep it.
    // /dev/null gives an end of file at once.
    run.out = open("/dev/null", O_RDONLY);
    const auto r = finish_tool(run);
    // A normal exit with status 1: the tool has to see the failed write and clean up, which it
    // could not do if SIGPIPE killed it.
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("standard output: write error (" + std::string(std::strerror(EPIPE)) + ")"),
              std::string::npos)
        << r.err;
    EXPECT_TRUE(fs::is_empty(w)) << "left: " << names_in(w).front();
}

// Pairs of runs make the same new folder at once, one writing debug images
// into it, the other overlay frames (names apart), with their events in a
// new folder they share. A folder that another run made meanwhile is no
// error: each run succeeds, or, if its partner's frames were in the folder
// before it opened it, is refused as bad usage, in one line, whichever
// check found them. Every interleaving has one of these outcomes.
TEST_F(ToolOutputs, RunsCreatingTheSameFoldersAtOnceDoNotFail) {
    const fs::path shared = dir_ / "w/a/b";
    std::vector<BackgroundRun> runs;
    for (int i = 0; i < 8; ++i) {
        const std::string tag = std::to_string(i);
        // Halving puts two runs in a folder: 0 and 1 share D0, 6 and 7 share D3. The even one of
        // each pair writes debug images, the odd one overlay frames. None is waited for until all
        // eight have been started.
        const fs::path folder = shared / std::string("D").append(std::to_string(i / 2));
        runs.push_back(
            start_tool({"--demo", "--quiet", "--frames", "2", i % 2 ? "--overlay" : "--debug-dir", folder.string(),
                        "--events", (shared / std::string("e").append(tag).append(".jsonl")).string()},
                       dir_, std::string("race").append(tag)));
    }
    int succeeded = 0;
    for (auto& run : runs) {
        const auto r = finish_tool(run);
        const bool refused = r.status == 2 && line_count(r.err) == 1 &&
                             r.err.find(": the folder is not empty; name a new or empty folder") != std::string::npos;
        EXPECT_TRUE(r.status == 0 || refused) << r.status << ": " << r.err;
        succeeded += r.status == 0;
    }
    // There are four pairs. A run is refused only over frames its partner put there, so at least
    // one of each pair succeeds.
    EXPECT_GE(succeeded, 4);
    // Event files begin with e and the frame folders with D. One file for each run that succeeded
    // means that a refused run left no events behind.
    int events = 0;
    for (const auto& name : names_in(shared))
        events += name.front() == 'e';
    EXPECT_EQ(events, succeeded);
}

// When one output cannot be put in place, those already in place are taken
// back: the files they replaced return, new ones go.
TEST_F(ToolOutputs, AFailedLastCommitWithdrawsTheOutputsCommittedBeforeIt) {
    using namespace pelmora_tool;
    const fs::path w = dir_ / "w";
    write_file(w / "e.jsonl", "earlier events\n");
    write_file(w / "ov.avi", "earlier video");
    write_file(w / "m/000000.png", "earlier mask");
    write_file(w / "m/notes.txt", "notes");
    const auto before = snapshot(w);

    pelmora_tool::OutputPaths paths;
    paths.events = (w / "e.jsonl").string();
    paths.overlay = (w / "ov.avi").string();
    paths.mask_dir = (w / "m").string();
    paths.force = true;
    RunOutputs out;
    std::string error;
    ASSERT_EQ(out.open(paths, 25.0, error), 1) << error;
    cv::Mat mask = cv::Mat::zeros(24, 32, CV_8U);
    mask(cv::Rect(4, 4, 8, 8)).setTo(255);
    for (int n = 0; n < 3; ++n) {
        out.events() << "{\"frame\":" << n << "}\n";
        ASSERT_EQ(out.write_frame(n, n * 40000000LL, cv::Mat(), mask, {}, error), 1) << error;
    }
    // Something takes the events file's place during the run.
    fs::remove(w / "e.jsonl");
    // A file can neither be renamed over a folder nor opened in its place, so putting the events
    // there is bound to fail.
    fs::create_directory(w / "e.jsonl");
    std::vector<std::string> notes;
    EXPECT_EQ(out.commit(error, notes), 0);
    EXPECT_NE(error.find("e.jsonl"), std::string::npos) << error;
    // Called after the failed commit as well; only then is the disk compared with its earlier
    // state.
    out.abandon();
    // Undoes the test's own interference. The events file is written again as at the start, so a
    // difference found below comes from the outputs.
    fs::remove(w / "e.jsonl");
    write_file(w / "e.jsonl", "earlier events\n");
    EXPECT_EQ(snapshot(w), before);

    // The same outputs commit when nothing is in the way.
    ASSERT_EQ(out.open(paths, 25.0, error), 1) << error;
    // The same object is used again after abandon, so open must start from a clean state: this run
    // has one frame, and nothing of the three before may appear.
    ASSERT_EQ(out.write_frame(0, 0, cv::Mat(), mask, {}, error), 1) << error;
    ASSERT_EQ(out.commit(error, notes), 1) << error;
    EXPECT_EQ(names_in(w), (std::vector<std::string>{"e.jsonl", "m", "ov.avi"}));
    // notes.txt is not a name the run writes and stays. There is no 000001.png or 000002.png,
    // which the abandoned run had produced.
    EXPECT_EQ(names_in(w / "m"), (std::vector<std::string>{"000000.png", "notes.txt", "timestamps.txt"}));
    EXPECT_EQ(read_text(w / "m/timestamps.txt"), "0\n");
    // The earlier text under this name would not decode and would give 0x0, so a size of 32x24
    // shows that the new mask is in place.
    EXPECT_EQ(cv::imread((w / "m/000000.png").string(), cv::IMREAD_UNCHANGED).size(), cv::Size(32, 24));
}

} // namespace
