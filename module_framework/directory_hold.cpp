#include "module_framework/directory_hold.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/system/error_code.hpp>

namespace fs = boost::filesystem;

namespace {

// Each round that finds the name replaced follows the end of another holder;
// so many in a row mean the name never settles, which is a refusal as well.
constexpr int kRounds = 16;

[[noreturn]] void throw_error(const char* what, const std::string& path, int error) {
  throw fs::filesystem_error(what, fs::path(path),
                             boost::system::error_code(error, boost::system::system_category()));
}

// Makes the directory `path` unless it exists; its parents too.
void make_directory(const std::string& path) {
  const fs::path parent = fs::path(path).parent_path();
  if (!parent.empty() && !fs::exists(parent)) fs::create_directories(parent);
  if (::mkdir(path.c_str(), 0777) != 0 && errno != EEXIST) {
    throw_error("cannot create directory", path, errno);
  }
}

}  // namespace

qv_directory_hold::~qv_directory_hold() { drop(); }

void qv_directory_hold::drop() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

qv_directory_hold::result qv_directory_hold::take(const std::string& path, bool create,
                                                  std::string& error_text,
                                                  const std::function<void()>& after_open) {
  drop();
  for (int round = 0; round < kRounds; ++round) {
    if (create) make_directory(path);
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
      if (errno != ENOENT) throw_error("cannot open directory", path, errno);
      if (!create) return result::missing;
      continue;  // removed between its creation and the open
    }
    if (after_open) after_open();
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int error = errno;
      ::close(fd);
      if (error == EWOULDBLOCK) return result::held_by_other;
      if (error == EINTR) continue;
      error_text = std::strerror(error);
      return result::not_supported;
    }
    // The lock is on the directory that was opened. When the name now leads
    // elsewhere (or nowhere), its holder removed it in between: that
    // directory is gone for everyone, and working in it would lose the files.
    struct stat locked {};
    struct stat named {};
    if (::fstat(fd, &locked) == 0 && ::stat(path.c_str(), &named) == 0 &&
        locked.st_dev == named.st_dev && locked.st_ino == named.st_ino) {
      fd_ = fd;
      return result::held;
    }
    ::close(fd);
  }
  return result::held_by_other;
}
