// Preloaded (LD_PRELOAD) into the module by the end-to-end tests, it stands in
// for a shared directory whose file system takes neither a rename that keeps
// an existing target nor hard links (FAT, exFAT, some FUSE file systems, SMB
// shares without links). For a target under the directory named by
// QV_REFUSE_UNDER, renameat2 with RENAME_NOREPLACE fails with EINVAL and
// link and linkat fail with EPERM, as such a file system answers; every other
// call goes to the C library. Each refusal appends the call's name and a line
// end to the file named by QV_REFUSALS, when set, so that a test sees that
// the program met them.
//
// Thread-safety: any thread may make the calls; the environment is only read.
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

bool under_refusing_directory(const char* path) {
  const char* directory = std::getenv("QV_REFUSE_UNDER");
  if (directory == nullptr || *directory == '\0' || path == nullptr) return false;
  const std::size_t length = std::strlen(directory);
  return std::strncmp(path, directory, length) == 0 &&
         (path[length] == '/' || path[length] == '\0');
}

int refuse(const char* call, int code) {
  if (const char* record = std::getenv("QV_REFUSALS")) {
    const int fd = ::open(record, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) {
      const std::size_t length = std::strlen(call);
      char line[32];
      if (length + 1 <= sizeof line) {
        std::memcpy(line, call, length);
        line[length] = '\n';
        if (::write(fd, line, length + 1) < 0) {
          // The record is a help for the test only.
        }
      }
      ::close(fd);
    }
  }
  errno = code;
  return -1;
}

template <typename Function>
Function next_definition(const char* name) {
  return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

int renameat2(int old_directory, const char* old_path, int new_directory, const char* new_path,
              unsigned int flags) {
  if ((flags & RENAME_NOREPLACE) != 0 && under_refusing_directory(new_path)) {
    return refuse("renameat2", EINVAL);
  }
  using Renameat2 = int (*)(int, const char*, int, const char*, unsigned int);
  static const Renameat2 real = next_definition<Renameat2>("renameat2");
  return real(old_directory, old_path, new_directory, new_path, flags);
}

int link(const char* old_path, const char* new_path) noexcept {
  if (under_refusing_directory(new_path)) return refuse("link", EPERM);
  using Link = int (*)(const char*, const char*);
  static const Link real = next_definition<Link>("link");
  return real(old_path, new_path);
}

int linkat(int old_directory, const char* old_path, int new_directory, const char* new_path,
           int flags) noexcept {
  if (under_refusing_directory(new_path)) return refuse("linkat", EPERM);
  using Linkat = int (*)(int, const char*, int, const char*, int);
  static const Linkat real = next_definition<Linkat>("linkat");
  return real(old_directory, old_path, new_directory, new_path, flags);
}

}  // extern "C"
