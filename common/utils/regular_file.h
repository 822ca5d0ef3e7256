// Opening a file that came from outside (a restored disk image, a record file
// of a fetched backup) as what it must be: a regular file, found at its own
// name and under no other. A symbolic link at that name is never followed, a
// file with a second name (a hard link) is refused, and a FIFO, a device,
// a socket or a directory there is refused before anything is read from it
// (a FIFO without blocking). What is read is then the very file that was
// checked, whatever happens to its name afterwards.
//
// Thread-safety: an object belongs to one thread; distinct objects may be
// used on different threads at once. No lock of the C library is taken, so
// the main flow may use it where the signal thread may hold it.
#pragma once

#include <sys/stat.h>

#include <string>

namespace qv_utils_common {

class RegularFile {
 public:
  RegularFile() = default;
  ~RegularFile();
  RegularFile(const RegularFile&) = delete;
  RegularFile& operator=(const RegularFile&) = delete;

  // Opens `path` for reading (closing what was open before). The entry at
  // `path` itself must be a regular file: lstat(2) must show one, the open
  // does not follow a symbolic link in the last component (O_NOFOLLOW) and
  // does not block on a FIFO (O_NONBLOCK), and fstat(2) of the descriptor
  // must show a regular file with the device and inode that lstat showed,
  // and with no other name (a hard link count of 1).
  // true when open. false, with error() naming `path` and what is wrong,
  // when nothing can be opened there (refused() false: missing, no
  // permission) or what stands there is not a regular file, or not the one
  // first seen (refused() true); nothing stays open then.
  bool open(const std::string& path);

  // The descriptor of the open file; -1 when none is open.
  int descriptor() const { return fd_; }
  // fstat(2) of the open file, as open() took it.
  const struct stat& status() const { return status_; }
  // Whether the last open() failed because of what stands at the path.
  bool refused() const { return refused_; }
  // Why the last open() or read_rest() failed.
  const std::string& error() const { return error_; }

  // Whether the entry at `path` (not followed) is the open file now: same
  // device and inode. false when nothing is open or nothing stands there.
  bool is_at(const std::string& path) const;

  // Appends what is left of the open file, from its offset to its end, to
  // `content`. false, with error() set, when a read fails.
  bool read_rest(std::string& content);

  void close();

 private:
  // Sets refused() and error() to `why`; false.
  bool refuse(std::string why);
  bool refuse(const std::string& path, mode_t mode);

  int fd_ = -1;
  struct stat status_ {};
  bool refused_ = false;
  std::string error_;
};

// What a file type is called in a message: "a symbolic link", "a FIFO",
// "a directory", "a character device", "a block device", "a socket",
// "a regular file", or "a file of unknown type".
std::string file_type_text(mode_t mode);

}  // namespace qv_utils_common
