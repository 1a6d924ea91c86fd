// Log threshold and the default reporter.
#include "logger.h"

#include <cstdio>
#include <cstring>

namespace {

// One fprintf per record: stderr is unbuffered, and glibc writes a whole
// formatted call at once, so records from several threads do not interleave.
void report_to_stderr(int level, const char *file, const char *function, int line, const char *message) {
    std::fprintf(stderr, "%s:%d: %s: [%d] %s\n", file ? file : "", line, function ? function : "", level,
                 message ? message : "");
}

} // namespace

extern "C" {

int logger_level = 0;
logger_report_fn logger_reporter = report_to_stderr;

const char *logger_strip(const char *path) {
    if (!path)
        return "";
    const char *slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}

} // extern "C"
