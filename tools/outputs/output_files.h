// output_files.h - outputs that never look complete unless the run was.
//
// A regular file is written under a temporary name beside its target and
// renamed over it when the run succeeds, with the target's mode and owner;
// the file it replaces is kept aside until every output of the run is in
// place, so that a later failure can put it back. Standard output, FIFOs,
// devices and terminals are written directly. Symbolic links are followed
// to their target.
//
// A folder's files are written into a hidden folder inside it and moved in
// when the run succeeds. A folder that holds anything is refused unless the
// run may replace what it holds (--force); then the files it replaces are
// kept aside until the run succeeded, and nothing else is touched.
#ifndef PELMORA_TOOLS_OUTPUT_FILES_H
#define PELMORA_TOOLS_OUTPUT_FILES_H

#include <csignal>
#include <ostream>
#include <streambuf>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <vector>

#include <opencv2/core.hpp>

namespace pelmora_tool {

// The text of an errno value.
std::string errno_text(int e);

// Lets a blocked write or open give up when `*flag` is set by a signal
// handler (the handlers are installed without SA_RESTART).
void watch_stop_flag(const volatile std::sig_atomic_t* flag);
bool stop_requested();

// Follows symbolic links at `path` (a relative link against the folder it is
// in) to the path they end at, which need not exist. "" with `error` set for
// a link loop.
std::string follow_links(const std::string& path, std::string& error);

// Absolute, lexically normal `path` with its links followed (also those of
// its folders): two names of one place give the same text.
std::string path_identity(const std::string& path);

// Folders made for the run; when the run fails they go again, deepest
// first and only while empty. One per run, shared by its outputs, so that a
// parent made for one output stays while another output is in it.
class MadeFolders {
public:
    MadeFolders() = default;
    MadeFolders(const MadeFolders&) = delete;
    MadeFolders& operator=(const MadeFolders&) = delete;
    ~MadeFolders() { remove_empty(); }

    // Like mkdir -p; a folder that appears meanwhile (another run) is fine.
    int make(const std::string& dir, std::string& error);
    void remove_empty();
    void keep() { made_.clear(); }

private:
    std::vector<std::string> made_;
};

// A stream buffer on a file descriptor that keeps the errno of the first
// write that failed.
class FdStreamBuf : public std::streambuf {
public:
    FdStreamBuf();
    void reset(int fd);
    int error() const { return error_; }
    // Newlines that reached the file descriptor.
    long long lines_out() const { return lines_out_; }

protected:
    int_type overflow(int_type ch) override;
    int sync() override;

private:
    bool drain();
    int fd_ = -1;
    int error_ = 0;
    long long lines_out_ = 0;
    std::vector<char> buffer_;
};

// One output file. Commit, rollback and finish let a run put all its outputs
// in place or none: commit every output; when one fails, roll back those
// committed; when all succeeded, finish them (which drops what they replaced).
class OutputFile {
public:
    // `stream`: written through stream(); `named`: written by another writer
    // that opens write_path() itself (the video writer).
    enum class Mode { stream, named };

    OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    ~OutputFile() { abandon(); }

    // "-" is standard output (stream mode only). Missing parent folders are
    // made through `made`. Opening a FIFO waits for its reader.
    int open(const std::string& path, Mode mode, MadeFolders& made, std::string& error);
    std::ostream& stream() { return out_; }
    const std::string& write_path() const { return write_path_; }
    // Writes reach the target as they are made: nothing to withdraw.
    bool direct() const { return kind_ == Kind::direct; }
    // False when commit() writes into the target in place (a device or FIFO
    // behind a named output, or a file whose owner this process cannot give
    // a new file): such a commit cannot be undone.
    bool reversible() const { return kind_ == Kind::replace; }
    // errno of the first failed write of the stream (0 if none).
    int stream_error() const { return buf_.error(); }
    long long lines_out() const { return buf_.lines_out(); }
    // "NAME: reason" for the stream's first failed write.
    std::string stream_failure() const;

    // Flushes, syncs and closes. 0 with `error` naming the file and the reason.
    int prepare(std::string& error);
    int commit(std::string& error);
    void rollback();
    void finish();
    // Removes the temporary file and, after a commit, puts the old file back.
    void abandon();

private:
    enum class Kind { none, direct, replace, copy };
    int reserve_temp(const std::string& beside, const struct stat* existing, std::string& error);
    int copy_into_target(std::string& error);

    std::string name_;   // as given, for messages
    std::string target_; // links followed
    std::string write_path_, backup_;
    Kind kind_ = Kind::none;
    Mode mode_ = Mode::stream;
    bool existed_ = false, committed_ = false, backup_linked_ = false;
    bool own_fd_ = false;
    int fd_ = -1;
    ino_t temp_ino_ = 0;
    dev_t temp_dev_ = 0;
    FdStreamBuf buf_;
    std::ostream out_;
};

// Writes `bytes` to a new file `path`; 0 with `error` naming it and the reason.
int write_new_file(const std::string& path, const std::vector<unsigned char>& bytes, std::string& error);

// Name of the hidden folders a run keeps inside an output folder.
inline constexpr const char* kStagingPrefix = ".pelmora-track.";

// True for a folder entry that holds nothing of a user's (absent, or only
// another run's hidden staging folders).
bool folder_is_empty(const std::string& dir);

// The refusal of an output folder that holds something, without --force:
// bad usage, in the same words wherever it is found (by name before the run,
// or when the folder is opened after another run filled it). `shown` names
// the option and its folder.
std::string folder_not_empty_refusal(const std::string& shown);

class OutputFolder {
public:
    OutputFolder() = default;
    OutputFolder(const OutputFolder&) = delete;
    OutputFolder& operator=(const OutputFolder&) = delete;
    ~OutputFolder() { abandon(); }

    // Makes the folder when missing (through `made`) and its hidden staging
    // folder. Without `force` the folder must hold nothing: refused() tells
    // that failure from the others.
    int open(const std::string& dir, bool force, MadeFolders& made, std::string& error);
    bool refused() const { return refused_; }
    // Frame n's file name: `prefix` + n in six or more digits + ".png".
    static std::string frame_name(const std::string& prefix, long long frame);
    // The final path of `name` in the folder.
    std::string path(const std::string& name) const;
    // Encodes `image` as PNG and stages it as `name`.
    int write_png(const std::string& name, const cv::Mat& image, std::string& error);
    int commit(std::string& error);
    void rollback();
    void finish();
    void abandon();
    // Files in the folder named like `prefix` frames that this run did not
    // write (after a --force run into an earlier run's folder).
    std::vector<std::string> others_like(const std::vector<std::string>& prefixes) const;
    const std::string& dir() const { return dir_; }

private:
    struct Moved {
        std::string name;
        bool replaced;
    };
    std::string dir_, staging_, aside_;
    bool force_ = false;
    bool refused_ = false;
    std::vector<std::string> staged_;
    std::vector<Moved> moved_;
};

// True for `prefix` followed by at least six digits and ".png".
bool is_numbered_png(const std::string& name, const std::string& prefix);

// True when both paths name the same file (existing or not).
bool same_file(const std::string& a, const std::string& b);

} // namespace pelmora_tool

#endif
