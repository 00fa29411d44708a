/*
 * Gives a test a scratch directory that lasts as long as its temp_dir object, with helpers that
 * take any path, inside it or not.
 */
#include "temp_files.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace vektest {

temp_dir::temp_dir() {
    const char *base = getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/vektest.XXXXXX";
    // mkdtemp overwrites the X's in pattern's own buffer, so pattern is the real name only after
    // this call.
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error(std::string("mkdtemp: ") + strerror(errno));
    path_ = pattern;
}

temp_dir::~temp_dir() {
    std::error_code ec;
    // Without owner rights on the directory, remove_all could not empty it; ec keeps file system
    // errors from throwing out of the destructor.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
}

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const std::string &path, const std::string &text, unsigned mode) {
    {
        // The block closes the stream, so the text is written out before chmod, which sets mode
        // regardless of the umask.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << text;
    }
    chmod(path.c_str(), mode);
}

bool exists(const std::string &path) {
    // Follows symbolic links, so a dangling one counts as absent.
    return access(path.c_str(), F_OK) == 0;
}

} // namespace vektest
