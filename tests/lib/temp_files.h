// Temporary directories and the files in them, for unit and system tests.
#pragma once

#include <string>

namespace vektest {

// A fresh directory under $TMPDIR (else /tmp), removed with everything in it
// at the end.
class temp_dir {
  public:
    temp_dir();
    ~temp_dir();
    temp_dir(const temp_dir &) = delete;
    temp_dir &operator=(const temp_dir &) = delete;
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

// The whole file, or "" when it cannot be read.
std::string read_file(const std::string &path);
// Replaces the file with text, then gives it mode.
void write_file(const std::string &path, const std::string &text, unsigned mode = 0644);
bool exists(const std::string &path);

} // namespace vektest
