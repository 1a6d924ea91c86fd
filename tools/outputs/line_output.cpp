// line_output.cpp - appended whole lines, reopened on request.
#include "line_output.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "escape.h"

namespace pelmora_tool {

namespace {

// The length of the file up to and with its last newline (0 when it has
// none), reading back from its end; -1 with errno set.
off_t whole_lines_length(int fd, off_t size) {
    char chunk[4096];
    for (off_t end = size; end > 0;) {
        const off_t start = std::max<off_t>(0, end - static_cast<off_t>(sizeof chunk));
        const ssize_t n = ::pread(fd, chunk, static_cast<std::size_t>(end - start), start);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = EIO;
            return -1;
        }
        for (ssize_t i = n; i > 0; --i)
            if (chunk[i - 1] == '\n')
                return start + i;
        end = start;
    }
    return 0;
}

} // namespace

std::string LineOutput::shown() const { return path_ == "-" ? std::string("standard output") : printable(path_); }

int LineOutput::open(const std::string& path, std::string& error) {
    close();
    path_ = path;
    if (path == "-") {
        fd_ = STDOUT_FILENO;
        return 1;
    }
    // Read too, to find where a torn end begins; a FIFO is opened for
    // writing only, which waits for its reader.
    struct stat st;
    const bool plain = ::stat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode);
    if (plain)
        fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (!plain || (fd_ < 0 && errno == EACCES))
        fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd_ < 0) {
        error = printable(path) + ": cannot open for writing (" + std::strerror(errno) + ")";
        return 0;
    }
    regular_ = ::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode);
    if (regular_ && st.st_size > 0) {
        const off_t keep = whole_lines_length(fd_, st.st_size);
        // Unreadable (write-only for this user): appended to as it is.
        if (keep >= 0 && keep < st.st_size && ::ftruncate(fd_, keep) != 0) {
            error = shown() + ": cannot cut off the part line at its end (" + std::strerror(errno) + ")";
            close();
            return 0;
        }
    }
    return 1;
}

int LineOutput::write(const std::string& text, std::string& error) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t w = ::write(fd_, text.data() + done, text.size() - done);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0) {
            const int e = w < 0 ? errno : EIO;
            error = shown() + ": write error (" + std::strerror(e) + ")";
            // What went out of `text` after its last newline is cut off
            // again: the file ends in a whole line.
            const std::size_t last = text.rfind('\n', done == 0 ? 0 : done - 1);
            const std::size_t whole = done == 0 || last == std::string::npos ? 0 : last + 1;
            struct stat st;
            if (regular_ && done > whole && ::fstat(fd_, &st) == 0 &&
                st.st_size >= static_cast<off_t>(done - whole) &&
                ::ftruncate(fd_, st.st_size - static_cast<off_t>(done - whole)) != 0)
                error += "; its last line stays cut off until the next run opens it";
            return 0;
        }
        done += static_cast<std::size_t>(w);
    }
    return 1;
}

int LineOutput::reopen(std::string& error) {
    if (path_ == "-" || path_.empty())
        return 1;
    const std::string path = path_;
    return open(path, error);
}

void LineOutput::close() {
    if (fd_ > STDERR_FILENO)
        ::close(fd_);
    fd_ = -1;
    regular_ = false;
}

} // namespace pelmora_tool
