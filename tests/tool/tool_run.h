// tool_run.h - runs the built pelmora-track as a child process and keeps a
// scratch folder per test.
#ifndef PELMORA_TESTS_TOOL_RUN_H
#define PELMORA_TESTS_TOOL_RUN_H

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

extern char** environ;

namespace tool_test {

namespace fs = std::filesystem;

struct RunResult {
    int status = -1; // exit status, or 128 + signal
    std::string out, err;
};

inline std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Writes `bytes` to `path`, making its folders.
// This process's environment with NAME=VALUE set in place of any earlier
// value, in the form execve takes; data() lives as long as the object.
class EnvironmentWith {
public:
    explicit EnvironmentWith(const std::string& assignment) {
        const std::string prefix = assignment.substr(0, assignment.find('=') + 1);
        store_.push_back(assignment);
        for (char** e = environ; *e; ++e)
            if (!std::string_view(*e).starts_with(prefix))
                store_.emplace_back(*e);
        for (auto& e : store_)
            pointers_.push_back(e.data());
        pointers_.push_back(nullptr);
    }
    EnvironmentWith(const EnvironmentWith&) = delete;
    EnvironmentWith& operator=(const EnvironmentWith&) = delete;
    char** data() { return pointers_.data(); }

private:
    std::vector<std::string> store_;
    std::vector<char*> pointers_;
};

inline void write_file(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// Where the tool's standard output goes: a descriptor it gets as its own
// (`fd` >= 0), or a file, created unless `existing` (a device or FIFO is
// opened for writing, never created or renamed).
struct ToolStdout {
    int fd = -1;
    fs::path file;
    bool existing = false;
};

// Starts the tool with `args`, standard input from `in` and standard error
// into `err_file`; -1 when it cannot start.
inline pid_t spawn_tool(const std::vector<std::string>& args, const ToolStdout& out, const fs::path& err_file,
                        const fs::path& in = "/dev/null") {
    std::vector<std::string> argv_store{PELMORA_TRACK_EXE};
    argv_store.insert(argv_store.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_store)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
    if (out.fd >= 0)
        posix_spawn_file_actions_adddup2(&actions, out.fd, 1);
    else
        posix_spawn_file_actions_addopen(&actions, 1, out.file.c_str(),
                                         out.existing ? O_WRONLY : O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Waits for the tool: its exit status, or 128 + the signal that ended it.
inline int wait_tool(pid_t pid, struct rusage* usage = nullptr) {
    int wstatus = 0;
    while (wait4(pid, &wstatus, 0, usage) < 0 && errno == EINTR) {
    }
    return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
}

// Runs the tool with `args`, standard input from `in`, standard output and
// error captured through files in `scratch`.
inline RunResult run_tool(const std::vector<std::string>& args, const fs::path& scratch,
                          const fs::path& in = "/dev/null") {
    static int serial = 0;
    const std::string tag = std::to_string(++serial);
    const fs::path out_file = scratch / ("stdout." + tag), err_file = scratch / ("stderr." + tag);
    RunResult result;
    if (const pid_t pid = spawn_tool(args, {-1, out_file, false}, err_file, in); pid > 0)
        result.status = wait_tool(pid);
    result.out = read_text(out_file);
    result.err = read_text(err_file);
    fs::remove(out_file);
    fs::remove(err_file);
    return result;
}

// Parses JSON Lines with a real JSON parser; a line that does not parse
// fails the test.
inline std::vector<nlohmann::json> parse_jsonl(const std::string& text) {
    std::vector<nlohmann::json> events;
    std::istringstream in(text);
    std::string line;
    int n = 0;
    while (std::getline(in, line)) {
        ++n;
        auto j = nlohmann::json::parse(line, nullptr, false);
        EXPECT_FALSE(j.is_discarded()) << "line " << n << " is not JSON: " << line;
        if (!j.is_discarded())
            events.push_back(std::move(j));
    }
    return events;
}

// The events of the four kinds: the scene record that opens a run's JSON
// Lines left out.
inline std::vector<nlohmann::json> without_scene(std::vector<nlohmann::json> events) {
    std::erase_if(events, [](const nlohmann::json& e) { return e.value("event", "") == "scene"; });
    return events;
}

// A fresh scratch folder, removed with everything in it at the end of the test.
class ScratchTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string templ = (fs::temp_directory_path() / "pelmora-tool-XXXXXX").string();
        ASSERT_NE(mkdtemp(templ.data()), nullptr);
        dir_ = templ;
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    fs::path dir_;
};

inline const char* vtest_path() { return "/usr/share/doc/opencv-doc/examples/data/vtest.avi"; }

} // namespace tool_test

#include <algorithm>
#include <limits>

namespace tool_test {

// A run in the background, its standard output on a pipe that the test
// reads while the tool runs.
struct BackgroundRun {
    pid_t pid = -1;
    int out = -1; // read end of the tool's standard output
    fs::path err_file;
    std::string out_text;
};

inline BackgroundRun start_tool(const std::vector<std::string>& args, const fs::path& scratch,
                                const std::string& tag) {
    BackgroundRun run;
    run.err_file = scratch / ("stderr.bg." + tag);
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0)
        return run;
    run.pid = spawn_tool(args, {pipe_fds[1], {}, false}, run.err_file);
    close(pipe_fds[1]);
    run.out = pipe_fds[0];
    return run;
}

// Reads standard output until it holds `lines` whole lines (or ends).
inline void read_lines(BackgroundRun& run, int lines) {
    char chunk[4096];
    while (std::count(run.out_text.begin(), run.out_text.end(), '\n') < lines) {
        const ssize_t n = read(run.out, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        run.out_text.append(chunk, static_cast<std::size_t>(n));
    }
}

// Reads standard output to its end and waits for the tool.
inline RunResult finish_tool(BackgroundRun& run) {
    read_lines(run, std::numeric_limits<int>::max());
    close(run.out);
    RunResult result;
    result.status = wait_tool(run.pid);
    result.out = run.out_text;
    result.err = read_text(run.err_file);
    fs::remove(run.err_file);
    return result;
}

} // namespace tool_test

#include <functional>

namespace tool_test {

// A run of the tool with its peak resident memory.
struct MeasuredRun : RunResult {
    long max_rss_kb = 0;
};

// Runs the tool as run_tool does, calling `meanwhile` with its process id
// while it runs (to feed a FIFO or send a signal), and measures its peak
// memory. With `discard_stdout` its standard output goes to /dev/null.
inline MeasuredRun run_tool_measured(const std::vector<std::string>& args, const fs::path& scratch,
                                     const std::function<void(pid_t)>& meanwhile = {}, bool discard_stdout = false) {
    static int serial = 0;
    const std::string tag = "m" + std::to_string(++serial);
    const fs::path out_file = discard_stdout ? fs::path("/dev/null") : scratch / ("stdout." + tag);
    const fs::path err_file = scratch / ("stderr." + tag);
    MeasuredRun result;
    // Opened for writing, never created or renamed: /dev/null stays as it is.
    if (const pid_t pid = spawn_tool(args, {-1, out_file, discard_stdout}, err_file); pid > 0) {
        if (meanwhile)
            meanwhile(pid);
        struct rusage usage {};
        result.status = wait_tool(pid, &usage);
        result.max_rss_kb = usage.ru_maxrss;
    }
    if (!discard_stdout) {
        result.out = read_text(out_file);
        fs::remove(out_file);
    }
    result.err = read_text(err_file);
    fs::remove(err_file);
    return result;
}

// Waits until process `pid` holds `path` open (its /proc fd links), so that
// a signal sent next finds it past its start-up; false after a minute (a
// guard against a hang) or when it has ended.
inline bool wait_until_open(pid_t pid, const fs::path& path) {
    const fs::path fds = "/proc/" + std::to_string(pid) + "/fd";
    const fs::path target = fs::weakly_canonical(path);
    for (int i = 0; i < 12000; ++i) {
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(fds, ec)) {
            std::error_code link_ec;
            if (fs::read_symlink(entry.path(), link_ec) == target)
                return true;
        }
        if (ec)
            return false;
        usleep(5000);
    }
    return false;
}

} // namespace tool_test

#include <cstring>
#include <string_view>

#include <grp.h>
#include <sys/stat.h>

namespace tool_test {

// The shared libraries the dynamic loader gives the tool from the build tree,
// as it lists them (LD_TRACE_LOADED_OBJECTS, what ldd asks for): "name => path".
inline std::vector<fs::path> tool_libraries_in_build_tree(const fs::path& scratch) {
    const fs::path listing = scratch / "loaded.txt";
    EnvironmentWith env("LD_TRACE_LOADED_OBJECTS=1");
    std::string exe = PELMORA_TRACK_EXE;
    char* argv[] = {exe.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, listing.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv, env.data());
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(spawned, 0) << std::strerror(spawned);
    if (spawned == 0) {
        EXPECT_EQ(wait_tool(pid), 0);
    }
    std::vector<fs::path> libraries;
    std::istringstream lines(read_text(listing));
    fs::remove(listing);
    const std::string root = fs::weakly_canonical(PELMORA_BUILD_ROOT).string() + "/";
    for (std::string line; std::getline(lines, line);) {
        const auto arrow = line.find(" => "), end = line.rfind(" (");
        if (arrow == std::string::npos || end == std::string::npos || end < arrow)
            continue;
        const fs::path path = line.substr(arrow + 4, end - arrow - 4);
        if (fs::weakly_canonical(path).string().starts_with(root))
            libraries.push_back(path);
    }
    return libraries;
}

// A copy of the tool and its libraries from the build tree in `dir`, which
// another user can reach wherever the tree lies (a clone in /root, or in a
// folder made by mktemp -d, is closed to others). Returns the copy's path;
// its libraries are found through LD_LIBRARY_PATH=dir.
inline fs::path copy_tool_into(const fs::path& dir, const fs::path& scratch) {
    fs::create_directories(dir);
    chmod(dir.c_str(), 0755);
    const auto libraries = tool_libraries_in_build_tree(scratch);
    EXPECT_FALSE(libraries.empty()) << "the tool's libraries were not found below " << PELMORA_BUILD_ROOT;
    for (const auto& library : libraries)
        fs::copy_file(library, dir / library.filename(), fs::copy_options::overwrite_existing);
    const fs::path tool = dir / "pelmora-track";
    fs::copy_file(PELMORA_TRACK_EXE, tool, fs::copy_options::overwrite_existing);
    for (const auto& entry : fs::directory_iterator(dir))
        chmod(entry.path().c_str(), 0755);
    return tool;
}

// Runs a copy of the tool (in `scratch`/bin) as user and group `id` (from
// root), standard error captured.
inline RunResult run_tool_as(uid_t id, const std::vector<std::string>& args, const fs::path& scratch) {
    const fs::path bin = scratch / "bin";
    const fs::path tool = fs::exists(bin / "pelmora-track") ? bin / "pelmora-track" : copy_tool_into(bin, scratch);
    const fs::path err_file = scratch / "stderr.as";
    std::vector<std::string> store{tool.string()};
    store.insert(store.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : store)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    EnvironmentWith env("LD_LIBRARY_PATH=" + bin.string());
    RunResult result;
    const pid_t pid = fork();
    if (pid == 0) {
        const int err = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        const int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(err, 2);
        if (setgroups(0, nullptr) == 0 && setresgid(id, id, id) == 0 && setresuid(id, id, id) == 0)
            execve(argv[0], argv.data(), env.data());
        // Said on standard error, so that the test's failure names it.
        const std::string why = std::string("cannot run ") + argv[0] + " as user " + std::to_string(id) + ": " +
                                std::strerror(errno) + "\n";
        if (write(2, why.data(), why.size()) < 0) {
        }
        _exit(127);
    }
    int wstatus = 0;
    while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    result.err = read_text(err_file);
    fs::remove(err_file);
    return result;
}

} // namespace tool_test

#endif
