// output_files.cpp - files and folders that appear whole or not at all.
#include "output_files.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string_view>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <opencv2/imgcodecs.hpp>

namespace fs = std::filesystem;

namespace pelmora_tool {
namespace {

// Null means that nothing is watched, and stop_requested() then answers false. It stores just the
// address, so the flag must outlive the outputs that consult it.
std::atomic<const volatile std::sig_atomic_t*> g_stop_flag{nullptr};

// A temporary name beside `base`: "<stem>.tmp-XXXXXX<extension>", the
// extension kept so that writers that choose a container by it still do.
std::string temp_pattern(const std::string& base, const char* tag) {
    // With the tag ".tmp-", "out/track.mp4" becomes "out/track.tmp-XXXXXX.mp4". The name stays in
    // the same folder because rename() cannot cross file systems. mkstemps() fills in the X's and
    // must be told the length of the suffix after them, here 4.
    const fs::path p(base);
    return (p.parent_path() / (p.stem().string() + tag + "XXXXXX" + p.extension().string())).string();
}

std::string temp_folder() {
    const char* dir = std::getenv("TMPDIR");
    return dir != nullptr && *dir != '\0' ? dir : "/tmp";
}

// Returns 0 or an errno value. write() may take fewer bytes than asked, so the loop moves on by
// what was taken. An interrupted write is retried unless a stop was requested, in which case EINTR
// comes back. Lines are counted per accepted piece, so after a failure the count covers just what
// got out.
int write_all(int fd, const char* data, std::size_t size, long long* lines = nullptr) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR && !stop_requested())
                continue;
            return errno;
        }
        if (lines != nullptr)
            *lines += std::count(data, data + n, '\n');
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return 0;
}

// A FIFO's open can block until the other end appears. A signal then ends it with EINTR, and the
// stop flag decides between another try and giving up with errno still set for the caller.
int open_retrying(const char* path, int flags, mode_t mode = 0) {
    for (;;) {
        const int fd = ::open(path, flags | O_CLOEXEC, mode);
        if (fd >= 0 || errno != EINTR || stop_requested())
            return fd;
    }
}

// fsync where the file system can: a device or FIFO gives EINVAL.
int sync_fd(int fd) {
    if (fdatasync(fd) == 0 || errno == EINVAL || errno == EROFS)
        return 0;
    return errno;
}

bool is_staging_name(const std::string& name) { return name.rfind(kStagingPrefix, 0) == 0; }

// rename() that never replaces: EEXIST when `to` is taken.
int rename_no_replace(const std::string& from, const std::string& to) {
    // The kernel checks and renames in one step, so a file created by another process at the same
    // moment cannot be overwritten, as it could with a separate existence test.
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS)
        return errno;
    // File systems without RENAME_NOREPLACE: link() refuses a taken name too.
    if (::link(from.c_str(), to.c_str()) != 0)
        return errno;
    ::unlink(from.c_str());
    return 0;
}

} // namespace

std::string errno_text(int e) { return std::strerror(e); }

void watch_stop_flag(const volatile std::sig_atomic_t* flag) { g_stop_flag = flag; }

bool stop_requested() {
    const volatile std::sig_atomic_t* flag = g_stop_flag;
    return flag != nullptr && *flag != 0;
}

std::string follow_links(const std::string& path, std::string& error) {
    fs::path p(path);
    // The limit turns a link cycle into ELOOP instead of an endless loop. A path that is missing
    // or is not a link ends the walk and is returned as it stands, so a dangling link yields the
    // name it points to.
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st;
        if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
            return p.string();
        // The buffer is one byte larger than the expected text, so a full buffer shows truncation:
        // a link of 10 bytes gets 11, and reading 11 means that it changed after lstat(). Some
        // file systems, such as proc, report size 0 for links, hence the 255.
        std::string link(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
        const ssize_t n = ::readlink(p.c_str(), link.data(), link.size());
        if (n < 0 || static_cast<std::size_t>(n) >= link.size()) {
            error = path + ": cannot read the link (" + errno_text(n < 0 ? errno : ENAMETOOLONG) + ")";
            return "";
        }
        link.resize(static_cast<std::size_t>(n));
        const fs::path next(link);
        p = next.is_absolute() ? next : p.parent_path() / next;
    }
    error = path + ": " + errno_text(ELOOP);
    return "";
}

// The last component's links are followed by hand first, since weakly_canonical() resolves only
// the part of a path that exists and would leave a dangling link unresolved. When the links cannot
// be read, the path as given is used instead.
std::string path_identity(const std::string& path) {
    std::string error;
    std::string followed = follow_links(path, error);
    if (followed.empty())
        followed = path;
    std::error_code ec;
    fs::path p = fs::weakly_canonical(fs::absolute(followed, ec), ec);
    if (ec)
        p = fs::absolute(followed, ec).lexically_normal();
    std::string text = p.string();
    // A trailing slash would make "/a/b/" and "/a/b" differ as text. The size test leaves the root
    // "/" alone.
    while (text.size() > 1 && text.back() == '/')
        text.pop_back();
    return text;
}

// Works from the top down: "a/b/c" tries "a", then "a/b", then "a/b/c". Only folders whose mkdir()
// succeeded here are recorded, so remove_empty() never touches one that was there before. On
// failure the ones already made stay recorded for that cleanup.
int MadeFolders::make(const std::string& dir, std::string& error) {
    fs::path so_far;
    for (const auto& part : fs::path(dir).lexically_normal()) {
        so_far /= part;
        if (part.empty() || part == "/" || part == "." || part == "..")
            continue;
        if (::mkdir(so_far.c_str(), 0777) == 0) {
            made_.push_back(so_far.string());
            continue;
        }
        // The stat() below may overwrite errno, and the message needs the reason mkdir() gave.
        const int e = errno;
        struct stat st;
        if (::stat(so_far.c_str(), &st) == 0) {
            if (S_ISDIR(st.st_mode))
                continue; // there already, or made by another run just now
            error = so_far.string() + ": exists and is not a folder";
            return 0;
        }
        error = so_far.string() + ": cannot create folder (" + errno_text(e) + ")";
        return 0;
    }
    return 1;
}

// Parents were recorded before their children, so the reverse order empties a parent before its
// turn comes. rmdir() refuses a folder that still holds something, which is what protects finished
// outputs.
void MadeFolders::remove_empty() {
    for (auto it = made_.rbegin(); it != made_.rend(); ++it)
        ::rmdir(it->c_str());
    made_.clear();
}

FdStreamBuf::FdStreamBuf() : buffer_(1 << 16) { setp(buffer_.data(), buffer_.data() + buffer_.size()); }

void FdStreamBuf::reset(int fd) {
    fd_ = fd;
    error_ = 0;
    lines_out_ = 0;
    setp(buffer_.data(), buffer_.data() + buffer_.size());
}

// The put area is emptied before the error check, so after a failed write later data is dropped
// instead of filling the buffer for good. Once error_ is set nothing more is written, which keeps
// the first errno and avoids output with a gap in the middle.
bool FdStreamBuf::drain() {
    const std::size_t size = static_cast<std::size_t>(pptr() - pbase());
    setp(buffer_.data(), buffer_.data() + buffer_.size());
    if (error_ != 0)
        return false;
    if (size == 0)
        return true;
    error_ = fd_ < 0 ? EBADF : write_all(fd_, buffer_.data(), size, &lines_out_);
    return error_ == 0;
}

// Called when the 65536-byte buffer is full. A successful drain() leaves it empty, so there is
// room to store `ch` without another check. Returning eof makes the ostream set its badbit, which
// prepare() later sees.
FdStreamBuf::int_type FdStreamBuf::overflow(int_type ch) {
    if (!drain())
        return traits_type::eof();
    if (!traits_type::eq_int_type(ch, traits_type::eof())) {
        *pptr() = traits_type::to_char_type(ch);
        pbump(1);
    }
    return traits_type::not_eof(ch);
}

int FdStreamBuf::sync() { return drain() ? 0 : -1; }

// out_ holds a pointer to buf_, which works because buf_ is declared before out_ and so is
// constructed first and destroyed last.
OutputFile::OutputFile() : out_(&buf_) {}

std::string OutputFile::stream_failure() const {
    const std::string who = name_ == "-" ? "standard output" : name_;
    return who + ": write error (" + errno_text(buf_.error() != 0 ? buf_.error() : EIO) + ")";
}

// Creates the temporary file and sets write_path_. It may lower kind_ from replace to copy, so
// open() must set kind_ before calling it. A stream output keeps the descriptor; a named one
// closes it, as the other writer opens the file by name.
int OutputFile::reserve_temp(const std::string& beside, const struct stat* existing, std::string& error) {
    std::string name = temp_pattern(beside, ".tmp-");
    const int ext = static_cast<int>(fs::path(beside).extension().string().size());
    int fd = -1;
    do
        fd = mkstemps(name.data(), ext);
    while (fd < 0 && errno == EINTR && !stop_requested());
    if (fd < 0) {
        error = name_ + ": cannot create " + name + " (" + errno_text(errno) + ")";
        return 0;
    }
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    // The owner is set before the mode because changing the owner can clear the set-user-ID and
    // set-group-ID bits.
    if (existing != nullptr) {
        // The file that replaces the old one gets its owner and mode; where
        // this process cannot give it the owner, commit writes in place.
        if ((existing->st_uid != geteuid() || existing->st_gid != getegid()) &&
            ::fchown(fd, existing->st_uid, existing->st_gid) != 0)
            kind_ = Kind::copy;
        // A rename would give this name a new inode while the other hard links went on showing the
        // old contents. Writing in place changes what all of them show.
        if (existing->st_nlink > 1)
            kind_ = Kind::copy; // keep the other names of the file
        ::fchmod(fd, existing->st_mode & 07777);
    } else {
        // mkstemps makes the file 0600; a new file gets the usual mode.
        const mode_t mask = ::umask(0);
        ::umask(mask);
        ::fchmod(fd, 0666 & ~mask);
    }
    // rollback() compares this inode and device with what is at the target, to be sure it deletes
    // the file made here.
    struct stat st;
    if (::fstat(fd, &st) == 0) {
        temp_ino_ = st.st_ino;
        temp_dev_ = st.st_dev;
    }
    write_path_ = name;
    if (mode_ == Mode::stream) {
        fd_ = fd;
        own_fd_ = true;
        buf_.reset(fd);
    } else {
        ::close(fd);
    }
    return 1;
}

// Starts with abandon(), so reopening an object whose commit was not followed by finish() undoes
// that commit. The target then decides the kind: standard output and special files are direct in
// stream mode, special files in named mode are copied, and regular or missing files go through a
// temporary beside the target.
int OutputFile::open(const std::string& path, Mode mode, MadeFolders& made, std::string& error) {
    abandon();
    name_ = path;
    mode_ = mode;
    // In named mode "-" is not special and is treated as an ordinary file name.
    if (path == "-" && mode == Mode::stream) {
        kind_ = Kind::direct;
        fd_ = STDOUT_FILENO;
        own_fd_ = false;
        buf_.reset(fd_);
        return 1;
    }
    target_ = follow_links(path, error);
    if (target_.empty())
        return 0;
    struct stat st;
    existed_ = ::stat(target_.c_str(), &st) == 0;
    if (!existed_ && errno != ENOENT) {
        const int e = errno;
        // ENOTDIR alone does not say which part is wrong, so the loop climbs from the parent. For
        // "a.txt/b/out.csv" it tests "a.txt/b", then "a.txt", and names the latter if it is a
        // regular file.
        if (e == ENOTDIR) {
            // A file where a folder of the path should be: say which.
            for (fs::path up = fs::path(target_).parent_path(); !up.empty() && up != up.root_path();
                 up = up.parent_path())
                if (fs::is_regular_file(up))
                    error = path + ": cannot create (" + up.string() + " is a file, not a folder)";
            if (!error.empty())
                return 0;
        }
        error = path + ": cannot use (" + errno_text(e) + ")";
        return 0;
    }
    if (existed_ && S_ISDIR(st.st_mode)) {
        error = path + ": is a folder";
        return 0;
    }
    if (existed_ && !S_ISREG(st.st_mode)) {
        if (mode == Mode::stream) {
            // Devices, FIFOs and terminals are written directly; a FIFO's
            // open waits for its reader.
            fd_ = open_retrying(target_.c_str(), O_WRONLY | O_NOCTTY);
            if (fd_ < 0) {
                error = path + ": cannot open (" + errno_text(errno) + ")";
                return 0;
            }
            own_fd_ = true;
            kind_ = Kind::direct;
            buf_.reset(fd_);
            return 1;
        }
        // A named writer seeks in its file: it writes a temporary elsewhere
        // that is copied through at the end.
        if (::access(target_.c_str(), W_OK) != 0) {
            error = path + ": cannot write (" + errno_text(errno) + ")";
            return 0;
        }
        kind_ = Kind::copy;
        return reserve_temp(
            (fs::path(temp_folder()) / ("pelmora-track" + fs::path(path).extension().string())).string(), nullptr,
            error);
    }
    // A file the user may not write is not replaced behind their back.
    if (existed_ && ::access(target_.c_str(), W_OK) != 0) {
        error = path + ": cannot write (" + errno_text(errno) + ")";
        return 0;
    }
    const fs::path parent = fs::path(target_).parent_path();
    if (!parent.empty() && !made.make(parent.string(), error)) {
        error = path + ": " + error;
        return 0;
    }
    kind_ = Kind::replace;
    return reserve_temp(target_, existed_ ? &st : nullptr, error);
}

// Must succeed before commit(): it brings out buffered bytes and late write errors while the
// target is still untouched. In stream mode it closes a descriptor the object owns, so nothing may
// be written to stream() afterwards.
int OutputFile::prepare(std::string& error) {
    if (kind_ == Kind::none) {
        error = name_ + ": not open";
        return 0;
    }
    int e = 0;
    if (mode_ == Mode::stream) {
        out_.flush();
        e = buf_.error();
        // The stream can be in a failed state without a failed write() behind it. EIO stands in,
        // so that this is not taken for success.
        if (e == 0 && !out_)
            e = EIO;
        if (own_fd_ && fd_ >= 0) {
            if (e == 0 && kind_ != Kind::direct)
                e = sync_fd(fd_);
            // Some file systems report a failed write only at close(), so its result counts too,
            // unless an earlier error is already held.
            if (::close(fd_) != 0 && e == 0)
                e = errno;
            fd_ = -1;
            own_fd_ = false;
        }
    } else {
        // The other writer has its own descriptor, so the file is opened again just to sync it.
        // Reading rights are enough, because fdatasync() acts on the file and not on what this
        // descriptor wrote.
        const int fd = open_retrying(write_path_.c_str(), O_RDONLY);
        if (fd < 0) {
            e = errno;
        } else {
            e = sync_fd(fd);
            ::close(fd);
        }
    }
    if (e != 0) {
        error = (name_ == "-" ? std::string("standard output") : name_) + ": write error (" + errno_text(e) + ")";
        return 0;
    }
    return 1;
}

int OutputFile::copy_into_target(std::string& error) {
    struct stat st;
    // Only a regular file is truncated; a device or FIFO simply receives the bytes. The target is
    // opened after the temporary could be opened, so a missing temporary does not cost the old
    // contents.
    const bool regular = ::stat(target_.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    const int in = open_retrying(write_path_.c_str(), O_RDONLY);
    const int out = in < 0 ? -1 : open_retrying(target_.c_str(), O_WRONLY | O_NOCTTY | (regular ? O_TRUNC : 0));
    int e = in < 0 || out < 0 ? errno : 0;
    std::vector<char> chunk(1 << 16);
    while (e == 0) {
        const ssize_t n = ::read(in, chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR && !stop_requested())
            continue;
        if (n <= 0) {
            e = n < 0 ? errno : 0;
            break;
        }
        e = write_all(out, chunk.data(), static_cast<std::size_t>(n));
    }
    if (out >= 0) {
        if (e == 0)
            e = sync_fd(out);
        if (::close(out) != 0 && e == 0)
            e = errno;
    }
    if (in >= 0)
        ::close(in);
    // On failure the temporary is left in place and write_path_ still names it, so abandon()
    // removes it later.
    if (e != 0) {
        error = name_ + ": write error (" + errno_text(e) + ")";
        return 0;
    }
    ::unlink(write_path_.c_str());
    write_path_.clear();
    return 1;
}

// Each kind ends differently: direct output is already out, copy writes through the target, and
// replace sets the old file aside and renames the temporary over it. On success backup_ stays set
// until rollback() or finish() settles what happens to the old file.
int OutputFile::commit(std::string& error) {
    if (kind_ == Kind::none) {
        error = name_ + ": not open";
        return 0;
    }
    if (kind_ == Kind::direct) {
        committed_ = true;
        return 1;
    }
    if (kind_ == Kind::copy) {
        if (!copy_into_target(error))
            return 0;
        committed_ = true;
        return 1;
    }
    struct stat st;
    if (::lstat(target_.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            error = name_ + ": cannot replace (" + errno_text(EISDIR) + ")";
            return 0;
        }
        // Keep the old file under a second name until the run is over.
        std::string name = temp_pattern(target_, ".old-");
        const int fd = mkstemps(name.data(), static_cast<int>(fs::path(target_).extension().string().size()));
        if (fd < 0) {
            error = name_ + ": cannot keep the old file aside (" + errno_text(errno) + ")";
            return 0;
        }
        ::close(fd);
        ::unlink(name.c_str());
        // mkstemps() served to find a free name; the file is removed again because link() refuses
        // a taken one. A hard link keeps the target present throughout. Where links are not
        // supported, the old file is renamed instead, and the target is absent until the next
        // rename.
        backup_linked_ = ::link(target_.c_str(), name.c_str()) == 0;
        if (!backup_linked_ && ::rename(target_.c_str(), name.c_str()) != 0) {
            error = name_ + ": cannot keep the old file aside (" + errno_text(errno) + ")";
            return 0;
        }
        backup_ = name;
    }
    if (::rename(write_path_.c_str(), target_.c_str()) != 0) {
        error = name_ + ": cannot rename " + write_path_ + " (" + errno_text(errno) + ")";
        // When the backup is a second link, the target still has its old file and the extra name
        // just goes. Renaming would not do that: rename() between two links to the same file does
        // nothing and leaves both names.
        if (!backup_.empty()) {
            if (backup_linked_)
                ::unlink(backup_.c_str());
            else
                ::rename(backup_.c_str(), target_.c_str());
            backup_.clear();
        }
        return 0;
    }
    write_path_.clear();
    committed_ = true;
    return 1;
}

void OutputFile::rollback() {
    if (!committed_)
        return;
    committed_ = false;
    if (kind_ != Kind::replace)
        return; // already out: nothing to take back
    // The rename puts the old file back over the new one in one step.
    if (!backup_.empty()) {
        ::rename(backup_.c_str(), target_.c_str());
        backup_.clear();
        return;
    }
    // There was no old file, so the new one is deleted, but only if it is still the inode made by
    // reserve_temp(). A file put there by someone else in the meantime stays.
    struct stat st;
    if (::lstat(target_.c_str(), &st) == 0 && st.st_ino == temp_ino_ && st.st_dev == temp_dev_)
        ::unlink(target_.c_str());
}

// Clearing committed_ makes the result final: without it the abandon() in the destructor would
// roll the output back.
void OutputFile::finish() {
    if (!backup_.empty())
        ::unlink(backup_.c_str());
    backup_.clear();
    committed_ = false;
    kind_ = Kind::none;
}

// rollback() comes first because it depends on kind_ and backup_. A second call finds nothing left
// to do, so it can follow finish() or a failed open().
void OutputFile::abandon() {
    rollback();
    if (own_fd_ && fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
    own_fd_ = false;
    buf_.reset(-1);
    if (!write_path_.empty())
        ::unlink(write_path_.c_str());
    write_path_.clear();
    kind_ = Kind::none;
}

// O_EXCL makes an existing file an error. The cleanup runs only when the open succeeded, so a file
// that was already there is never deleted by it.
int write_new_file(const std::string& path, const std::vector<unsigned char>& bytes, std::string& error) {
    const int fd = open_retrying(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
    int e = fd < 0 ? errno : write_all(fd, reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (fd >= 0 && ::close(fd) != 0 && e == 0)
        e = errno;
    if (e != 0) {
        if (fd >= 0)
            ::unlink(path.c_str());
        error = path + ": cannot write (" + errno_text(e) + ")";
        return 0;
    }
    return 1;
}

// An absent folder sets `ec`, which ends the loop at once and gives true.
bool folder_is_empty(const std::string& dir) {
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        if (!is_staging_name(it->path().filename().string()))
            return false;
    return true;
}

std::string folder_not_empty_refusal(const std::string& shown) {
    return shown + ": the folder is not empty; name a new or empty folder, or add --force to write into it (files "
                   "of the same name are replaced, nothing else is removed)";
}

int OutputFolder::open(const std::string& dir, bool force, MadeFolders& made, std::string& error) {
    abandon();
    // Stays false for every failure except the non-empty folder, so that the caller can report
    // that one as bad usage.
    refused_ = false;
    dir_ = follow_links(dir, error);
    if (dir_.empty())
        return 0;
    force_ = force;
    struct stat st;
    if (::stat(dir_.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode)) {
            error = dir + ": exists and is not a folder";
            return 0;
        }
        if (!force && !folder_is_empty(dir_)) {
            refused_ = true;
            error = folder_not_empty_refusal(dir);
            return 0;
        }
    }
    if (!made.make(dir_, error)) {
        error = dir + ": " + error;
        return 0;
    }
    // Staging inside the output folder keeps both on one file system, so that commit() can move
    // files by rename alone.
    std::string staging = (fs::path(dir_) / (std::string(kStagingPrefix) + "XXXXXX")).string();
    if (mkdtemp(staging.data()) == nullptr) {
        error = dir + ": cannot write into the folder (" + errno_text(errno) + ")";
        return 0;
    }
    staging_ = staging;
    return 1;
}

std::string OutputFolder::frame_name(const std::string& prefix, long long frame) {
    // The width is a minimum: 42 gives "000042" and 1234567 keeps its seven digits. The longest
    // long long takes 20 characters with its sign, so 24 is enough.
    char digits[24];
    std::snprintf(digits, sizeof digits, "%06lld", frame);
    return prefix + digits + ".png";
}

std::string OutputFolder::path(const std::string& name) const { return (fs::path(dir_) / name).string(); }

int OutputFolder::write_png(const std::string& name, const cv::Mat& image, std::string& error) {
    std::vector<unsigned char> bytes;
    try {
        if (!cv::imencode(".png", image, bytes)) {
            error = path(name) + ": cannot encode the PNG";
            return 0;
        }
    } catch (const std::exception& e) {
        error = path(name) + ": cannot encode the PNG: " + e.what();
        return 0;
    }
    if (!write_new_file((fs::path(staging_) / name).string(), bytes, error)) {
        error = path(name) + error.substr(error.find(':'));
        return 0;
    }
    // A name is recorded only once its file is fully written. Staging the same name twice fails on
    // the exclusive create, so commit() does not meet a name two times.
    staged_.push_back(name);
    return 1;
}

// Moves the staged files one by one and records each in moved_ once it is in place. On a failure
// rollback() undoes the recorded moves, so the folder is not left with part of the run's frames.
int OutputFolder::commit(std::string& error) {
    for (const auto& name : staged_) {
        const std::string from = (fs::path(staging_) / name).string(), to = path(name);
        if (!force_) {
            if (const int e = rename_no_replace(from, to); e != 0) {
                error = to + (e == EEXIST ? ": appeared during the run (another run writing into this folder?)"
                                          : ": cannot move into place (" + errno_text(e) + ")");
                rollback();
                return 0;
            }
            moved_.push_back({name, false});
            continue;
        }
        struct stat st;
        bool replaced = false;
        if (::lstat(to.c_str(), &st) == 0) {
            if (S_ISDIR(st.st_mode)) {
                error = to + ": is a folder";
                rollback();
                return 0;
            }
            // Made only when the first file is about to be replaced. It shares the staging prefix,
            // so folder_is_empty() in another run ignores it.
            if (aside_.empty()) {
                std::string aside = (fs::path(dir_) / (std::string(kStagingPrefix) + "XXXXXX")).string();
                if (mkdtemp(aside.data()) == nullptr) {
                    error = dir_ + ": cannot keep replaced files aside (" + errno_text(errno) + ")";
                    rollback();
                    return 0;
                }
                aside_ = aside;
            }
            if (::rename(to.c_str(), (fs::path(aside_) / name).c_str()) != 0) {
                error = to + ": cannot keep the old file aside (" + errno_text(errno) + ")";
                rollback();
                return 0;
            }
            replaced = true;
        }
        if (::rename(from.c_str(), to.c_str()) != 0) {
            // This file is not in moved_ yet, so rollback() would not restore its old version.
            // That is done here first, after errno has gone into the message.
            error = to + ": cannot move into place (" + errno_text(errno) + ")";
            if (replaced)
                ::rename((fs::path(aside_) / name).c_str(), to.c_str());
            rollback();
            return 0;
        }
        moved_.push_back({name, replaced});
    }
    return 1;
}

// For each moved file the new one returns to staging first, which frees the name for the old one
// from aside_. The staged files still exist afterwards; abandon() is what deletes them.
void OutputFolder::rollback() {
    for (auto it = moved_.rbegin(); it != moved_.rend(); ++it) {
        const std::string to = path(it->name);
        ::rename(to.c_str(), (fs::path(staging_) / it->name).c_str());
        if (it->replaced)
            ::rename((fs::path(aside_) / it->name).c_str(), to.c_str());
    }
    moved_.clear();
}

// Meant for after a successful commit(), which has emptied the staging folder, so a plain rmdir()
// is enough. staged_ is kept, as others_like() still needs it to tell this run's files apart.
void OutputFolder::finish() {
    std::error_code ec;
    if (!aside_.empty())
        fs::remove_all(aside_, ec); // only what this run replaced
    if (!staging_.empty())
        ::rmdir(staging_.c_str());
    aside_.clear();
    staging_.clear();
    moved_.clear();
}

void OutputFolder::abandon() {
    rollback();
    std::error_code ec;
    if (!staging_.empty())
        fs::remove_all(staging_, ec); // made by mkdtemp: holds only this run's files
    staged_.clear();
    // rmdir() and not remove_all(): if an old file could not be moved back, it is still in here
    // and must not be deleted.
    if (!aside_.empty())
        ::rmdir(aside_.c_str());
    staging_.clear();
    aside_.clear();
}

// A name that matches several prefixes is listed once, because the inner loop stops at the first
// match. The order is that of the directory, which is unspecified.
std::vector<std::string> OutputFolder::others_like(const std::vector<std::string>& prefixes) const {
    const std::set<std::string> mine(staged_.begin(), staged_.end());
    std::vector<std::string> others;
    std::error_code ec;
    for (fs::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        for (const auto& prefix : prefixes)
            if (is_numbered_png(name, prefix) && !mine.count(name)) {
                others.push_back(name);
                break;
            }
    }
    return others;
}

bool is_numbered_png(const std::string& name, const std::string& prefix) {
    constexpr std::string_view ext = ".png";
    // The length test comes first, so that the comparisons below stay in range. With the prefix
    // "f" the minimum is 1 + 6 + 4 = 11: "f000042.png" passes, "f00042.png" is too short.
    if (name.size() < prefix.size() + 6 + ext.size() || name.compare(0, prefix.size(), prefix) != 0 ||
        name.compare(name.size() - ext.size(), ext.size(), ext) != 0)
        return false;
    for (std::size_t i = prefix.size(); i < name.size() - ext.size(); ++i)
        if (name[i] < '0' || name[i] > '9')
            return false;
    return true;
}

bool same_file(const std::string& a, const std::string& b) {
    std::error_code ec1, ec2;
    // For existing files equivalent() compares the files themselves, so two hard links count as
    // the same. If either is missing there is nothing to compare but the resolved paths, and an
    // error there gives false.
    if (fs::exists(a, ec1) && fs::exists(b, ec2))
        return fs::equivalent(a, b, ec1);
    return fs::weakly_canonical(a, ec1) == fs::weakly_canonical(b, ec2) && !ec1 && !ec2;
}

} // namespace pelmora_tool
