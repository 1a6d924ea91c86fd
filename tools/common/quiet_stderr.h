// quiet_stderr.h - hides what third-party decoders print on standard error.
//
// OpenCV's image and video decoders (libpng, FFmpeg) print their own notes on
// a bad file; the tool reports the failure itself, in one line that names
// the file.
#ifndef PELMORA_TOOLS_QUIET_STDERR_H
#define PELMORA_TOOLS_QUIET_STDERR_H

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <iostream>
#include <streambuf>
#include <string>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <opencv2/core/utils/logger.hpp>

#include "escape.h"

namespace pelmora_tool {

// Sends file descriptor 2 to /dev/null for its lifetime. Single-threaded use
// only: it swaps the descriptor.
class QuietStderr {
public:
    QuietStderr() {
        std::cerr.flush();
        std::fflush(stderr);
        saved_ = dup(STDERR_FILENO);
        const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (saved_ >= 0 && null >= 0)
            dup2(null, STDERR_FILENO);
        if (null >= 0)
            close(null);
    }
    ~QuietStderr() {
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

// For a whole video run: whatever is written to file descriptor 2 (FFmpeg
// prints from its decoding threads too, at any time) goes into an anonymous
// in-memory file, while std::cerr, the tool's own messages, still reaches
// the real standard error. OpenCV's own log, which writes through the
// standard streams, is silenced meanwhile. last_message() gives what the
// decoder said since clear(), for a message that explains a failure. One at
// a time.
class DecoderMessages {
public:
    DecoderMessages() : log_level_(cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT)) {
        std::cerr.flush();
        std::fflush(stderr);
        sink_ = memfd_create("pelmora-decoder-messages", MFD_CLOEXEC);
        saved_ = sink_ >= 0 ? fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3) : -1;
        if (saved_ < 0 || dup2(sink_, STDERR_FILENO) < 0) {
            restore_fd();
            return;
        }
        out_.fd = saved_;
        previous_ = std::cerr.rdbuf(&out_);
    }
    ~DecoderMessages() {
        if (previous_ != nullptr)
            std::cerr.rdbuf(previous_);
        restore_fd();
        cv::utils::logging::setLogLevel(log_level_);
    }
    DecoderMessages(const DecoderMessages&) = delete;
    DecoderMessages& operator=(const DecoderMessages&) = delete;

    // Forgets what was written so far (keeps the memory bounded over a run).
    void clear() {
        std::fflush(stderr);
        if (sink_ >= 0 && saved_ >= 0) {
            // Descriptor 2 shares the offset with sink_.
            if (ftruncate(sink_, 0) == 0)
                lseek(sink_, 0, SEEK_SET);
        }
    }
    // The last non-empty line written since clear(), escaped and shortened,
    // or "".
    std::string last_message() const {
        std::fflush(stderr);
        if (sink_ < 0 || saved_ < 0)
            return "";
        const off_t end = lseek(sink_, 0, SEEK_CUR);
        if (end <= 0)
            return "";
        const off_t from = end > 4096 ? end - 4096 : 0;
        std::string text(static_cast<std::size_t>(end - from), '\0');
        const ssize_t got = pread(sink_, text.data(), text.size(), from);
        text.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
        // A thread writing while clear() ran leaves a run of zeros.
        text.erase(std::remove(text.begin(), text.end(), '\0'), text.end());
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
            text.pop_back();
        const auto start = text.find_last_of("\r\n");
        if (start != std::string::npos)
            text.erase(0, start + 1);
        // FFmpeg's "[decoder @ 0x...] text" names an address, not the file.
        const auto at = text.find(" @ 0x"), close = text.find("] ");
        if (!text.empty() && text.front() == '[' && at != std::string::npos && close != std::string::npos &&
            at < close)
            text = text.substr(1, at - 1) + ": " + text.substr(close + 2);
        if (text.size() > 200)
            text = text.substr(0, 200) + "...";
        return printable(text);
    }

private:
    // An unbuffered stream buffer that writes to a file descriptor.
    struct FdBuf : std::streambuf {
        int fd = -1;
        int_type overflow(int_type c) override {
            if (traits_type::eq_int_type(c, traits_type::eof()))
                return traits_type::not_eof(c);
            const char ch = traits_type::to_char_type(c);
            return xsputn(&ch, 1) == 1 ? c : traits_type::eof();
        }
        std::streamsize xsputn(const char* s, std::streamsize n) override {
            std::streamsize done = 0;
            while (done < n) {
                const ssize_t w = ::write(fd, s + done, static_cast<std::size_t>(n - done));
                if (w < 0 && errno == EINTR)
                    continue;
                if (w <= 0)
                    break;
                done += w;
            }
            return done;
        }
    };

    void restore_fd() {
        std::fflush(stderr);
        if (saved_ >= 0) {
            dup2(saved_, STDERR_FILENO);
            close(saved_);
            saved_ = -1;
        }
        if (sink_ >= 0) {
            close(sink_);
            sink_ = -1;
        }
    }

    cv::utils::logging::LogLevel log_level_;
    int sink_ = -1, saved_ = -1;
    FdBuf out_;
    std::streambuf* previous_ = nullptr;
};

} // namespace pelmora_tool

#endif
