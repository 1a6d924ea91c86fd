// line_output.cpp - appended whole lines, reopened on request.
#include "line_output.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include "escape.h"

namespace pelmora_tool {

// The path is stored before the open is tried, so a later reopen() can try it again after a
// failure. Until then fd_ stays -1 and write() fails.
int LineOutput::open(const std::string& path, std::string& error)
{
    close();
    path_ = path;
    if (path == "-") {
        fd_ = STDOUT_FILENO;
        return 1;
    }
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd_ < 0) {
        error = printable(path) + ": cannot open for writing (" + std::strerror(errno) + ")";
        return 0;
    }
    return 1;
}

// One write(2) may take just a part of the text or be interrupted by a signal, so the loop goes on
// from the bytes already written.
int LineOutput::write(const std::string& text, std::string& error)
{
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t w = ::write(fd_, text.data() + done, text.size() - done);
        if (w < 0 && errno == EINTR)
            continue;
        // A return of 0 sets no errno, so EIO stands in for the reason.
        if (w <= 0) {
            error = (path_ == "-" ? std::string("standard output") : printable(path_)) + ": write error (" +
                    std::strerror(w < 0 ? errno : EIO) + ")";
            return 0;
        }
        done += static_cast<std::size_t>(w);
    }
    return 1;
}

int LineOutput::reopen(std::string& error)
{
    if (path_ == "-" || path_.empty())
        return 1;
    const std::string path = path_;
    return open(path, error);
}

void LineOutput::close()
{
    // Standard output is left open, and -1 is passed over.
    if (fd_ > STDERR_FILENO)
        ::close(fd_);
    fd_ = -1;
}

}  // namespace pelmora_tool
