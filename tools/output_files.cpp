// output_files.cpp - temporary-then-rename files and folders that can be taken back.
#include "output_files.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string_view>
#include <system_error>

#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace pelmora_tool {

// Lets a run's outputs appear under their final names only on success, or be taken back.
// AtomicFile reserves a temporary beside the target, streams into it and renames it in commit;
// until then abandon, which the destructor also calls, deletes it. OutputFolder instead writes in
// place and depends on the caller reporting each path through wrote(). A run then ends with either
// abandon, which deletes those files, or remove_stale, which deletes numbered leftovers and
// forgets the list.
std::string reserve_temp_beside(const std::string& final_path, std::string& error)
{
    const fs::path target(final_path);
    const std::string ext = target.extension().string();
    fs::path temp = target;
    temp.replace_filename(target.stem().string() + ".tmp-XXXXXX" + ext);
    std::string name = temp.string();
    std::error_code ec;
    if (target.has_parent_path() && !fs::exists(target.parent_path(), ec))
        fs::create_directories(target.parent_path(), ec);  // a failure shows in mkstemps below
    // The second argument is the length of the suffix after the six X's, 4 for ".csv". The call
    // writes the chosen letters into name itself.
    const int fd = mkstemps(name.data(), static_cast<int>(ext.size()));
    if (fd < 0) {
        error = final_path + ": cannot create (" + std::strerror(errno) + ")";
        return "";
    }
    // mkstemps makes the file 0600; the finished file should get the usual mode.
    const mode_t mask = umask(0);
    // The mask can be read only by setting it, so the second call puts the old one back. With a
    // mask of 022 the file gets mode 0644.
    umask(mask);
    fchmod(fd, 0666 & ~mask);
    close(fd);
    return name;
}

int AtomicFile::open(const std::string& final_path, std::string& error)
{
    // Reopening drops a temporary that was never committed, so one object holds at most one.
    abandon();
    temp_ = reserve_temp_beside(final_path, error);
    if (temp_.empty())
        return 0;
    final_ = final_path;
    out_.open(temp_, std::ios::binary | std::ios::trunc);
    if (!out_) {
        error = final_path + ": cannot write";
        abandon();
        return 0;
    }
    return 1;
}

int AtomicFile::commit(std::string& error)
{
    if (temp_.empty()) {
        error = final_ + ": not open";
        return 0;
    }
    out_.flush();
    // Taken before close, so that failed writes and a failed close are both caught before the
    // rename.
    const bool good = static_cast<bool>(out_);
    out_.close();
    if (!good || out_.fail()) {
        error = final_ + ": write error";
        abandon();
        return 0;
    }
    // Both names lie in the same folder, so the rename replaces an existing target in one step and
    // a reader finds either the old file or the finished one.
    if (std::rename(temp_.c_str(), final_.c_str()) != 0) {
        error = final_ + ": cannot rename " + temp_ + " (" + std::strerror(errno) + ")";
        abandon();
        return 0;
    }
    // Marks the file as handed over; the abandon in the destructor then has nothing to delete.
    temp_.clear();
    return 1;
}

void AtomicFile::abandon()
{
    if (out_.is_open())
        out_.close();
    if (!temp_.empty()) {
        std::remove(temp_.c_str());
        temp_.clear();
    }
}

int OutputFolder::open(const std::string& dir, std::string& error)
{
    dir_ = dir;
    std::error_code ec;
    if (fs::is_directory(dir, ec))
        return 1;
    if (fs::exists(dir, ec)) {
        error = dir + ": exists and is not a folder";
        return 0;
    }
    if (!fs::create_directories(dir, ec)) {
        error = dir + ": cannot create folder (" + ec.message() + ")";
        return 0;
    }
    // Set only when this object made the folder. abandon reads it, so a folder that was there
    // before is kept even if it ends up empty.
    created_ = true;
    return 1;
}

std::string OutputFolder::path(const std::string& name) const { return (fs::path(dir_) / name).string(); }

std::string OutputFolder::frame_path(const std::string& prefix, long long frame) const
{
    char digits[24];
    // Six is a minimum width: frame 42 gives 000042 and frame 1234567 keeps its seven digits.
    std::snprintf(digits, sizeof digits, "%06lld", frame);
    return path(prefix + digits + ".png");
}

void OutputFolder::abandon()
{
    std::error_code ec;
    // Files go first, since the folder is removed only once it is empty. Errors are ignored, so
    // one stubborn file does not stop the rest.
    for (const auto& p : written_)
        fs::remove(p, ec);
    written_.clear();
    if (created_ && fs::is_empty(dir_, ec))
        fs::remove(dir_, ec);
    created_ = false;
}

bool is_numbered_png(const std::string& name, const std::string& prefix)
{
    constexpr std::string_view ext = ".png";
    // The length test comes first, so prefix, six digits and extension cannot overlap. For
    // "trace_" the shortest match has 6 + 6 + 4 = 16 characters.
    if (name.size() < prefix.size() + 6 + ext.size() || name.compare(0, prefix.size(), prefix) != 0 ||
        name.compare(name.size() - ext.size(), ext.size(), ext) != 0)
        return false;
    for (std::size_t i = prefix.size(); i < name.size() - ext.size(); ++i)
        if (name[i] < '0' || name[i] > '9')
            return false;
    return true;
}

void OutputFolder::remove_stale(const std::vector<std::string>& prefixes)
{
    std::set<std::string> mine;
    for (const auto& p : written_)
        mine.insert(fs::path(p).filename().string());
    std::error_code ec;
    // Collected first and deleted after the scan, so the folder does not change under the
    // iterator.
    std::vector<fs::path> stale;
    for (fs::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        bool ours = false;
        for (const auto& prefix : prefixes)
            ours = ours || is_numbered_png(name, prefix);
        if (ours && !mine.count(name))
            stale.push_back(it->path());
    }
    for (const auto& p : stale)
        fs::remove(p, ec);
    // From here the files count as finished; a later abandon finds no files to delete and keeps
    // the folder.
    written_.clear();
    created_ = false;
}

}  // namespace pelmora_tool
