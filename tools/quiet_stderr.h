// quiet_stderr.h - hides what third-party decoders print on standard error.
//
// OpenCV's image and video decoders (libpng, FFmpeg) print their own notes on
// a bad file; the tool reports the failure itself, in one line that names
// the file. Single-threaded use only: it swaps file descriptor 2.
#ifndef PELMORA_TOOLS_QUIET_STDERR_H
#define PELMORA_TOOLS_QUIET_STDERR_H

#include <cstdio>
#include <iostream>

#include <fcntl.h>
#include <unistd.h>

namespace pelmora_tool {

class QuietStderr {
public:
    QuietStderr()
    {
        std::cerr.flush();
        std::fflush(stderr);
        saved_ = dup(STDERR_FILENO);
        const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (saved_ >= 0 && null >= 0)
            dup2(null, STDERR_FILENO);
        if (null >= 0)
            close(null);
    }
    ~QuietStderr()
    {
        std::fflush(stderr);
        if (saved_ >= 0) {
            dup2(saved_, STDERR_FILENO);
            close(saved_);
        }
    }
    QuietStderr(const QuietStderr&) = delete;
    QuietStderr& operator=(const QuietStderr&) = delete;

private:
    int saved_ = -1;
};

}  // namespace pelmora_tool

#endif
