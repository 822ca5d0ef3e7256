#include "common/utils/regular_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace qv_utils_common {

std::string file_type_text(mode_t mode) {
  if (S_ISREG(mode)) return "a regular file";
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "a file of unknown type";
}

RegularFile::~RegularFile() { close(); }

void RegularFile::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  status_ = {};
}

bool RegularFile::refuse(std::string why) {
  refused_ = true;
  error_ = std::move(why);
  return false;
}

bool RegularFile::refuse(const std::string& path, mode_t mode) {
  return refuse("not a regular file: " + path + " is " + file_type_text(mode));
}

bool RegularFile::open(const std::string& path) {
  close();
  refused_ = false;
  error_.clear();
  const auto cannot = [&](const char* what, int code) {
    error_ = std::string(what) + " " + path + ": " + std::strerror(code);
    return false;
  };

  // What the name shows first: a device or a FIFO is refused without being
  // opened at all.
  struct stat named {};
  if (::lstat(path.c_str(), &named) != 0) return cannot("cannot open", errno);
  if (!S_ISREG(named.st_mode)) return refuse(path, named.st_mode);

  // The name may be given to something else meanwhile: the open follows no
  // link and waits for no writer of a FIFO, and the descriptor must then be
  // the file seen above.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    const int code = errno;
    if (code == ELOOP) return refuse(path, S_IFLNK);
    return cannot("cannot open", code);
  }
  struct stat opened {};
  if (::fstat(fd, &opened) != 0) {
    const int code = errno;
    ::close(fd);
    return cannot("cannot inspect", code);
  }
  if (!S_ISREG(opened.st_mode)) {
    ::close(fd);
    return refuse(path, opened.st_mode);
  }
  // A second name of the file (a hard link) may lie outside the directory
  // that the file came in: what it reads would be that file's.
  if (opened.st_nlink != 1) {
    ::close(fd);
    return refuse("not a file of its own: " + path + " has " + std::to_string(opened.st_nlink) +
                  " names (hard links)");
  }
  if (opened.st_dev != named.st_dev || opened.st_ino != named.st_ino) {
    ::close(fd);
    return refuse("not the file first seen: " + path + " was replaced while it was opened");
  }
  // Reads of a regular file never wait; the flag only kept the open from it.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  fd_ = fd;
  status_ = opened;
  return true;
}

bool RegularFile::is_at(const std::string& path) const {
  if (fd_ < 0) return false;
  struct stat now {};
  return ::lstat(path.c_str(), &now) == 0 && S_ISREG(now.st_mode) &&
         now.st_dev == status_.st_dev && now.st_ino == status_.st_ino;
}

bool RegularFile::read_rest(std::string& content) {
  if (fd_ < 0) {
    error_ = "no file is open";
    return false;
  }
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd_, buffer, sizeof buffer);
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      error_ = std::string("cannot read: ") + std::strerror(errno);
      return false;
    }
    content.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace qv_utils_common
