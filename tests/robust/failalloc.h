// The test side of the failing allocator (failalloc.c, preloaded): its
// controls, found with dlsym, and a child process to run one sweep step in.
#pragma once

#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

namespace failalloc {

struct controls {
    void (*start)(long long);
    void (*count_thread)(int);
    void (*pause)(int);
    void (*stats)(long long[3]);
    bool loaded() const { return start && count_thread && pause && stats; }
};

inline const controls &ctl() {
    static const controls c{
        reinterpret_cast<void (*)(long long)>(dlsym(RTLD_DEFAULT, "failalloc_start")),
        reinterpret_cast<void (*)(int)>(dlsym(RTLD_DEFAULT, "failalloc_count_thread")),
        reinterpret_cast<void (*)(int)>(dlsym(RTLD_DEFAULT, "failalloc_pause")),
        reinterpret_cast<void (*)(long long[3])>(dlsym(RTLD_DEFAULT, "failalloc_stats")),
    };
    return c;
}

constexpr const char *kNotLoaded = "run with LD_PRELOAD naming the failing allocator (libpelmora_failalloc.so)";

// The test's own bookkeeping is not counted.
struct uncounted {
    uncounted() { ctl().pause(1); }
    ~uncounted() { ctl().pause(-1); }
    uncounted(const uncounted &) = delete;
    uncounted &operator=(const uncounted &) = delete;
};

struct stats {
    long long count, failures, live;
};
inline stats now() {
    long long s[3];
    ctl().stats(s);
    return {s[0], s[1], s[2]};
}

// Runs `body` in a child process and hands back what it returned. A child
// starts from the parent's memory, so every first use in the process
// happens again in it; one that dies is reported in `death`.
inline bool in_child(const std::function<std::string()> &body, std::string *payload, std::string *death) {
    int fd[2];
    if (pipe(fd) != 0) {
        *death = "no pipe";
        return false;
    }
    const pid_t pid = fork();
    if (pid < 0) {
        *death = "no fork";
        return false;
    }
    if (pid == 0) {
        close(fd[0]);
        const std::string out = body();
        const ssize_t n = write(fd[1], out.data(), out.size());
        _exit(n == static_cast<ssize_t>(out.size()) ? 0 : 3);
    }
    close(fd[1]);
    payload->clear();
    char buf[4096];
    for (;;) {
        const ssize_t n = read(fd[0], buf, sizeof buf);
        if (n > 0)
            payload->append(buf, static_cast<size_t>(n));
        else if (n == 0 || errno != EINTR)
            break;
    }
    close(fd[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return true;
    *death = WIFSIGNALED(status) ? std::string("killed by signal ") + strsignal(WTERMSIG(status))
                                 : "exited with status " + std::to_string(WEXITSTATUS(status));
    return false;
}

} // namespace failalloc
