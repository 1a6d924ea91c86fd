// line_output.h - a file that a live run appends whole lines to: the events
// and the stats. Each write is one write(2) of whole lines with O_APPEND, so
// a reader that follows the file never sees half a line; reopen() starts on
// the file now at the path (after logrotate has moved the old one away).
//
// A regular file only ever ends in a whole line: a write that fails half way
// (a full disk) is cut back to the last newline it wrote, and open() cuts off
// the part line an earlier run left (killed, or on a full disk), so that the
// next line does not continue it. A reader that follows the file sees it
// shrink and drops the part line it holds.
#ifndef PELMORA_TOOLS_LINE_OUTPUT_H
#define PELMORA_TOOLS_LINE_OUTPUT_H

#include <string>

namespace pelmora_tool {

class LineOutput {
public:
    LineOutput() = default;
    LineOutput(const LineOutput&) = delete;
    LineOutput& operator=(const LineOutput&) = delete;
    ~LineOutput() { close(); }

    // "-" is standard output. Returns 0 with the reason in `error`.
    int open(const std::string& path, std::string& error);
    // Appends `text` (whole lines). Returns 0 with the reason in `error`;
    // the file then ends where it did, or after the last whole line written.
    int write(const std::string& text, std::string& error);
    // Closes and opens the path again (not standard output).
    int reopen(std::string& error);
    const std::string& path() const { return path_; }

private:
    void close();
    std::string shown() const;

    std::string path_;
    int fd_ = -1;
    bool regular_ = false; // a regular file: a torn end can be cut off
};

} // namespace pelmora_tool

#endif
