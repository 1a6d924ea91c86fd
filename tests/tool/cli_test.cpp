// Exit paths of the tool: bad usage (2, one line pointing at --help), input
// it cannot use (1, a message naming the file, nothing left that looks
// complete), and the informational options.
#include <algorithm>
#include <cstring>
#include <random>

#include <opencv2/imgcodecs.hpp>

#include "pelmora.h"
#include "tool_run.h"

using namespace tool_test;

namespace {

// Each test passes an argument list and the scratch folder dir_ to run_tool, then judges the
// returned status, out and err together with what is found on disk. Two tests walk a table of
// cases through one shared dir_, so every case has to start with that folder empty: the usage
// cases assert that nothing was written, and the input cases delete everything at the end of each
// round. Messages are checked for being one line and for holding an expected piece of text, not
// for their full wording.
int line_count(const std::string& text) { return static_cast<int>(std::count(text.begin(), text.end(), '\n')); }

// Every file below `dir`, relative, except those in `keep`.
std::vector<std::string> files_besides(const fs::path& dir, const std::vector<std::string>& keep) {
    // The walk yields folders as well as files, so a kept file in a subfolder needs its folder in
    // `keep` too: "m/000.png" alone would still report "m". The order found is that of the
    // directory walk, so compare the result with an empty list.
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        const std::string rel = fs::relative(entry.path(), dir).string();
        // Names are matched whole, not as prefixes: keeping "out" does not excuse
        // "out/events.jsonl".
        if (std::find(keep.begin(), keep.end(), rel) == keep.end())
            found.push_back(rel);
    }
    return found;
}

// The set square covers columns and rows 2 to 7, so width and height must be at least 8. The
// file's extension picks the format, which is how the callers get both PNG and PGM masks.
void write_mask(const fs::path& path, int width, int height) {
    fs::create_directories(path.parent_path());
    // OpenCV takes rows first, hence height before width.
    cv::Mat m = cv::Mat::zeros(height, width, CV_8U);
    m(cv::Rect(2, 2, 6, 6)).setTo(255);
    // A failed ASSERT returns from this helper only; the test is marked as failed, but its caller
    // goes on.
    ASSERT_TRUE(cv::imwrite(path.string(), m));
}

struct UsageCase {
    const char* name;
    std::vector<std::string> args;
    const char* mentions; // the reason names this
};

TEST_F(ScratchTest, BadUsageExitsTwoWithOneLinePointingAtHelp) {
    // The report path lies inside dir_, so a run that opened its output before refusing the
    // arguments would be caught by the check for leftovers.
    const std::string events = (dir_ / "events.jsonl").string();
    const std::vector<UsageCase> cases{
        {"no input", {}, "no input"},
        {"demo and input", {"--demo", "clip.avi"}, "--demo"},
        {"unknown option", {"--demo", "--colour", "red"}, "--colour"},
        {"not a number", {"--demo", "--min-size", "abc"}, "--min-size"},
        {"unknown format", {"--demo", "--format", "xml"}, "--format"},
        {"zero fps", {"--demo", "--fps", "0"}, "--fps"},
        {"negative frames", {"--demo", "--frames", "-1"}, "--frames"},
        {"zero bg history", {"--demo", "--bg-history", "0"}, "--bg-history"},
        {"negative overlay rule", {"--demo", "--overlay-min-frames", "-1"}, "--overlay-min-frames"},
        {"background not PNG", {"--demo", "--background-out", (dir_ / "bg.jpg").string()}, "name a .png file"},
        {"background at the report",
         {"--demo", "--report", (dir_ / "r.png").string(), "--background-out", (dir_ / "r.png").string()},
         "same place"},
        {"set without value", {"--demo", "--set", "min_size"}, "NAME=VALUE"},
        {"set unknown watch", {"--demo", "--events", events, "--set", "no_such_watch=3"}, "no_such_watch"},
        {"set bad value", {"--demo", "--events", events, "--set", "min_size=abc"}, "abc"},
        {"set read-only watch", {"--demo", "--events", events, "--set", "tracker->etime=1"}, "tracker->etime"},
        // Read only when the tracker is made: the option is named instead.
        {"set velocity_update",
         {"--demo", "--events", events, "--set", "velocity_update=0.5"},
         "use --velocity-update 0.5"},
        {"set velocity_update by its whole name",
         {"--demo", "--events", events, "--set", "tracker->param.velocity_update=0.5"},
         "use --velocity-update"},
        {"set velocity_update among others",
         {"--demo", "--events", events, "--set", "min_size=5", "--set", "param.velocity_update=1"},
         "use --velocity-update 1"},
        {"pattern two conversions", {"masks/%d_%d.png"}, "more than one"},
        {"pattern bad conversion", {"masks/%s.png"}, "%d"},
        // Live runs ("-" is one): settings a stream cannot work with, refused
        // before standard input (/dev/null here) is read.
        {"stall timeout zero", {"-", "--stall-timeout", "0"}, "--stall-timeout"},
        {"stall timeout not a number", {"-", "--stall-timeout", "nan"}, "--stall-timeout"},
        {"reset after negative", {"-", "--reset-after", "-1"}, "--reset-after"},
        {"stats interval zero", {"-", "--stats-interval", "0"}, "--stats-interval"},
        {"reconnect attempts negative", {"-", "--reconnect-attempts", "-1"}, "--reconnect-attempts"},
        {"live option on the demo", {"--demo", "--every-frame"}, "--every-frame is for live inputs"},
        {"live option on a video",
         {vtest_path(), "--stats", (dir_ / "s.jsonl").string()},
         "--stats is for live inputs"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = run_tool(c.args, dir_);
        EXPECT_EQ(r.status, 2) << r.err;
        // Newlines are counted, so a message without a final newline gives 0 and fails just as two
        // lines do.
        EXPECT_EQ(line_count(r.err), 1) << r.err;
        EXPECT_NE(r.err.find("--help"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.mentions), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
        // Nothing is kept here, so even an empty folder fails. No clean-up follows, and anything
        // left by one case would fail the later ones as well.
        EXPECT_EQ(files_besides(dir_, {}), std::vector<std::string>{}) << "left behind by a refused run";
    }
}

struct InputCase {
    const char* name;
    // Called just before the tool runs. Some of these lambdas hold `garbage` by reference, so the
    // table must not outlive that string.
    std::function<void(const fs::path&)> make; // builds the input under the scratch folder
    std::string input;                         // relative to the scratch folder
    std::string named;                         // the message names this, relative to the scratch folder
    // Must name the folders on the way to each file too, since files_besides reports both.
    std::vector<std::string> keep;             // input files that are expected to be there
};

TEST_F(ScratchTest, UnusableInputExitsOneNamingTheFileAndLeavesNoOutput) {
    // A fixed seed gives the same bytes on every run, so a failure can be repeated.
    std::mt19937 rng(7);
    std::string garbage(4096, '\0');
    for (auto& ch : garbage)
        ch = static_cast<char>(rng());
    const std::vector<InputCase> cases{
        {"missing video", [](const fs::path&) {}, "nope.avi", "nope.avi", {}},
        {"not a video",
         [&](const fs::path& d) { write_file(d / "junk.avi", garbage); },
         "junk.avi",
         "junk.avi",
         {"junk.avi"}},
        {"empty folder", [](const fs::path& d) { fs::create_directories(d / "empty"); }, "empty", "empty", {"empty"}},
        {"folder without masks",
         [](const fs::path& d) { write_file(d / "txt/readme.txt", "x"); },
         "txt",
         "txt",
         {"txt", "txt/readme.txt"}},
        {"corrupt mask after good ones",
         [&](const fs::path& d) {
             // Two readable masks come first, so the bad one is met only when the sequence is
             // already under way.
             write_mask(d / "m/000.png", 32, 24);
             write_mask(d / "m/001.png", 32, 24);
             // The PNG signature is right and what follows is random, so a look at the first bytes
             // alone would accept this file.
             write_file(d / "m/002.png", "\x89PNG\r\n\x1a\n" + garbage.substr(0, 100));
         },
         "m",
         "m/002.png",
         {"m", "m/000.png", "m/001.png", "m/002.png"}},
        {"a mask that another decoder would claim (DICOM aborts in OpenCV)",
         [](const fs::path& d) { write_file(d / "dcm/0001.png", std::string(128, '\0') + "DICM"); },
         "dcm",
         "dcm/0001.png",
         {"dcm", "dcm/0001.png"}},
        {"mask size changes",
         [](const fs::path& d) {
             write_mask(d / "s/a.pgm", 32, 24);
             // One row more than a.pgm, 25 against 24, with the same width; the message must name
             // this second file.
             write_mask(d / "s/b.pgm", 32, 25);
         },
         "s",
         "s/b.pgm",
         {"s", "s/a.pgm", "s/b.pgm"}},
        {"pattern matches nothing",
         [](const fs::path& d) { fs::create_directories(d / "p"); },
         "p/%04d.png",
         "p/%04d.png",
         {"p"}},
        {"bad timestamps",
         [](const fs::path& d) {
             write_mask(d / "t/0.png", 16, 16);
             // The first line is a good time and the second is not a number, so the timestamps
             // file has to be named, not the mask.
             write_file(d / "t/timestamps.txt", "0\nforty\n");
         },
         "t",
         "t/timestamps.txt",
         {"t", "t/0.png", "t/timestamps.txt"}},
        {"timestamps for fewer masks",
         [](const fs::path& d) {
             write_mask(d / "u/0.png", 16, 16);
             write_mask(d / "u/1.png", 16, 16);
             write_file(d / "u/timestamps.txt", "0\n");
         },
         "u",
         "u/timestamps.txt",
         {"u", "u/0.png", "u/1.png", "u/timestamps.txt"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.make(dir_);
        const auto out = dir_ / "out";
        // Four kinds of output are requested at once, so that a leftover from any of them shows up
        // below.
        const auto r = run_tool({(dir_ / c.input).string(), "--events", (out / "events.jsonl").string(), "--overlay",
                                 (out / "overlay").string(), "--mask-dir", (out / "masks").string(), "--debug-dir",
                                 (out / "debug").string()},
                                dir_);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(line_count(r.err), 1) << r.err;
        // The full path is required. For the pattern case that means the pattern as given, with
        // %04d not filled in.
        EXPECT_NE(r.err.find((dir_ / c.named).string()), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
        // Folders the run made may stay, empty; no file may.
        std::vector<std::string> keep = c.keep;
        // Listing a folder that was never made does no harm, as `keep` only filters what is found.
        // A file inside one of these is still reported.
        for (const char* d : {"out", "out/overlay", "out/masks", "out/debug"})
            keep.push_back(d);
        EXPECT_EQ(files_besides(dir_, keep), std::vector<std::string>{});
        // The next case's `keep` knows nothing of this case's input or of "out" contents, so all
        // of it has to go.
        for (const auto& entry : fs::directory_iterator(dir_))
            fs::remove_all(entry.path());
    }
}

// Files the run may not read: a video, and a mask after a readable one (not
// skipped as if it were no mask). Root reads any file, so as root the tool
// runs as nobody.
TEST_F(ScratchTest, UnreadableFilesExitOne) {
    const bool root = geteuid() == 0;
    fs::copy_file(vtest_path(), dir_ / "locked.avi");
    write_mask(dir_ / "masks/000000.png", 16, 16);
    write_mask(dir_ / "masks/000001.png", 16, 16);
    fs::permissions(dir_ / "locked.avi", fs::perms::none);
    fs::permissions(dir_ / "masks/000001.png", fs::perms::none);
    // The other user must be able to enter these folders and create files in them. Otherwise the
    // folder would cause the error, and the missing e.jsonl would prove nothing.
    if (root)
        for (const fs::path& d : {dir_, dir_ / "masks"})
            chmod(d.c_str(), 0777);
    // The first element spells out std::pair, which fixes the element type for the second, written
    // in bare braces.
    for (const auto& [input, named] : {std::pair{"locked.avi", "locked.avi"}, {"masks", "masks/000001.png"}}) {
        SCOPED_TRACE(input);
        const std::vector<std::string> args{(dir_ / input).string(), "--events", (dir_ / "e.jsonl").string()};
        const auto r = root ? run_tool_as(65534, args, dir_) : run_tool(args, dir_);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(line_count(r.err), 1) << r.err;
        EXPECT_NE(r.err.find((dir_ / named).string() + ": cannot open"), std::string::npos) << r.err;
        // The system's own text for the error is looked up instead of being written out, so its
        // wording may differ between platforms.
        EXPECT_NE(r.err.find(std::strerror(EACCES)), std::string::npos) << r.err;
        // Both inputs share this path, so a file left by the first would fail the second too.
        EXPECT_FALSE(fs::exists(dir_ / "e.jsonl"));
    }
}

TEST_F(ScratchTest, UnwritableEventsFileExitsOne) {
    // A regular file stands where the folder should be, which stops root as well; a permission bit
    // would not.
    write_file(dir_ / "plain", "a file, not a folder");
    const auto r = run_tool({"--demo", "--events", (dir_ / "plain/events.jsonl").string()}, dir_);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("plain/events.jsonl"), std::string::npos) << r.err;
    EXPECT_EQ(files_besides(dir_, {"plain"}), std::vector<std::string>{});
}

TEST_F(ScratchTest, VersionAndHelp) {
    const int v = pelmora_version();
    // The number packs two decimal digits each for minor and patch: 10203 gives 10203 / 10000 = 1,
    // 102 % 100 = 2 and 10203 % 100 = 3, so "1.2.3".
    const std::string library = std::to_string(v / 10000) + "." + std::to_string(v / 100 % 100) + "." +
                                std::to_string(v % 100);
    const auto version = run_tool({"--version"}, dir_);
    EXPECT_EQ(version.status, 0);
    EXPECT_NE(version.out.find("pelmora-track"), std::string::npos) << version.out;
    EXPECT_NE(version.out.find(library), std::string::npos) << version.out;

    const auto help = run_tool({"--help"}, dir_);
    EXPECT_EQ(help.status, 0);
    // Only the presence of these words is checked, so the help text can be reworded or reordered
    // around them.
    for (const char* word : {"--demo", "--mask-dir", "timestamps.txt", "--set", "--format", "Exit status"})
        EXPECT_NE(help.out.find(word), std::string::npos) << word;
}

} // namespace
