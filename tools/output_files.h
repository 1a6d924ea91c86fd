// output_files.h - outputs that never look complete unless the run was.
//
// A file is written under a temporary name beside its final one and renamed
// when the run succeeds; a folder remembers the files the run wrote into it
// so that a failed run can take them back out.
#ifndef PELMORA_TOOLS_OUTPUT_FILES_H
#define PELMORA_TOOLS_OUTPUT_FILES_H

#include <fstream>
#include <string>
#include <vector>

namespace pelmora_tool {

// Reserves a new, empty temporary file beside `final_path`, named
// "<stem>.tmp-XXXXXX<extension>" (the extension kept so that writers that
// choose a container by it still do). Returns "" with `error` set on failure.
std::string reserve_temp_beside(const std::string& final_path, std::string& error);

// A text file written to a temporary name and renamed on commit.
class AtomicFile {
public:
    AtomicFile() = default;
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;
    ~AtomicFile() { abandon(); }

    int open(const std::string& final_path, std::string& error);
    std::ostream& stream() { return out_; }
    // Flushes, closes and renames. Returns 0 with `error` naming the file on failure (the temporary is removed).
    int commit(std::string& error);
    // Removes the temporary file, if any. Safe to call more than once.
    void abandon();

private:
    std::string final_, temp_;
    std::ofstream out_;
};

// A folder that files are written into; created when missing.
// True for `prefix` followed by at least six digits and ".png".
bool is_numbered_png(const std::string& name, const std::string& prefix);

class OutputFolder {
public:
    int open(const std::string& dir, std::string& error);
    std::string path(const std::string& name) const;
    // Frame n's file: `prefix` + n in six or more digits + ".png".
    std::string frame_path(const std::string& prefix, long long frame) const;
    void wrote(const std::string& path) { written_.push_back(path); }
    // Removes every file recorded by wrote(), and the folder when this run
    // created it and it is empty then.
    void abandon();
    // After a successful run: removes files named `prefix` + six or more
    // digits + ".png" (this kind of output's naming) that this run did not
    // write, left over from a longer earlier run into the same folder.
    void remove_stale(const std::vector<std::string>& prefixes);
    const std::string& dir() const { return dir_; }

private:
    std::string dir_;
    bool created_ = false;
    std::vector<std::string> written_;
};

}  // namespace pelmora_tool

#endif
