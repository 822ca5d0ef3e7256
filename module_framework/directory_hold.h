// A directory held by one run at a time: an exclusive flock(2) on a
// descriptor of the directory itself. The kernel drops the hold when the last
// descriptor of that open directory is closed, which happens at every end of
// the processes that have one, SIGKILL included, so a hold is never left
// behind. The descriptor is closed on exec; a child that writes into the
// directory (qvfd, the tar that unpacks the snapshot) is given it on purpose
// (descriptor()), so that the hold lasts as long as that child runs, also
// when the process that took it was killed.
//
// The restore directory of a run is named after its record, so two runs can
// come to the same name; the hold makes the second one stop instead of
// working in the first one's files.
//
// Thread-safety: an object belongs to the thread that made it; the hold itself
// is between open descriptors (a second object in the same process is refused
// like another process).
#pragma once

#include <functional>
#include <string>

class qv_directory_hold {
 public:
  enum class result {
    held,          // this object holds the directory
    held_by_other, // another descriptor holds it; nothing was changed
    missing,       // no directory at the path (only when not creating)
    not_supported, // the file system takes no such lock; nothing is held
  };

  qv_directory_hold() = default;
  qv_directory_hold(const qv_directory_hold&) = delete;
  qv_directory_hold& operator=(const qv_directory_hold&) = delete;
  // Closes the descriptor, which drops the hold.
  ~qv_directory_hold();

  // Takes the hold on the directory `path`, never waiting for another holder.
  // With `create`, a missing directory is made first (missing parents too);
  // an existing one is used as it is. A holder removes its directory at its
  // end, and a run may have opened it just before: the hold counts only when
  // `path` still names the directory that was locked, otherwise the name is
  // taken again (made anew with `create`). `error_text` gets the reason of
  // not_supported. A file-system error (a path that is not a directory, no
  // permission) throws boost::filesystem::filesystem_error. A second take on
  // an object that holds a directory drops that hold first. `after_open`, when
  // given, runs between the open and the lock (a seam for tests).
  result take(const std::string& path, bool create, std::string& error_text,
              const std::function<void()>& after_open = {});

  // True while this object holds a directory.
  bool held() const { return fd_ >= 0; }
  // The descriptor that carries the hold; -1 when nothing is held. A process
  // that inherits it holds the directory as long as it keeps it open.
  int descriptor() const { return fd_; }

 private:
  void drop();

  int fd_ = -1;
};
