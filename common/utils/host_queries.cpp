/*
 * Answers questions about the host through system calls, an external command and the main
 * configuration file. The two check_free_space overloads share free_space_of and differ in where
 * the needed size comes from: an argument or a measured file. Failures are mostly printed and
 * returned as false or 0, but get_nodename returns an empty string silently and get_logfile ends
 * the process. Functions that open a descriptor close it on each of their return paths.
 */
#include "common/utils/host_queries.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>

#include "common/logger/log_stream.h"
#include "common/utils/command_runner.h"
#include "common/utils/install_root.h"
#include "common/utils/main_config.h"

namespace qv_utils_common {

namespace {

constexpr const char* kGetHwPlatformSignature = "bool qv_utils_common::get_hw_platform(std::string&)";

// perror's line ("<what>: <text of errno>"), written through std::cerr: the
// stream the signal handling guards, unlike the C library's stderr lock that
// perror takes.
void report_errno(const std::string& what) {
  // Saved first, because writing to the stream may change errno.
  const int err = errno;
  std::cerr << what << ": " << std::strerror(err) << std::endl;
}

// Space available to unprivileged users on the file system of `path`;
// false after the perror-style message when statfs fails.
bool free_space_of(const std::string& path, unsigned long long& space) {
  struct statfs st {};
  if (statfs(path.c_str(), &st) != 0) {
    report_errno("Can't call statfs for: " + path);
    return false;
  }
  // f_bavail leaves out blocks reserved for the superuser. Both factors are widened before
  // multiplying, so the product is formed in the wide type: 1000 blocks of 4096 bytes give
  // 4096000.
  space = static_cast<unsigned long long>(st.f_bavail) * static_cast<unsigned long long>(st.f_bsize);
  return true;
}

}  // namespace

std::string get_logfile() {
  const std::string path = qv_install_root::main_config_file();
  bool opened = false;
  // The flag separates a file that cannot be opened, which ends the process, from a missing key,
  // which falls back to the default path.
  const auto value = read_config_value(path, "logfile", &opened);
  if (!opened) {
    std::cerr << "Can't open config file: " << path << std::endl;
    std::exit(1);
  }
  return value ? *value : qv_install_root::root() + "/log/Qorvane.log";
}

bool check_free_space(const std::string& path, const unsigned long long& size) {
  try {
    unsigned long long space = 0;
    if (!free_space_of(path, space)) return false;
    return space >= size;
  } catch (const std::exception& e) {
    std::cerr << "qv_utils_common::check_free_space: " << e.what() << std::endl;
    return false;
  }
}

bool check_free_space(const std::string& path, const std::string& file_path) {
  try {
    unsigned long long space = 0;
    if (!free_space_of(path, space)) return false;
    const int fd = open(file_path.c_str(), O_RDONLY);
    if (fd < 0) {
      report_errno("Can't open: " + file_path);
      return false;
    }
    // The end offset also gives the size of a block device, for which st_size would be 0.
    const off_t end = lseek(fd, 0, SEEK_END);
    if (end < 0) {
      // Reported before close, which could overwrite the errno of lseek.
      report_errno("Can't lseek: " + file_path);
      close(fd);
      return false;
    }
    close(fd);
    return space >= static_cast<unsigned long long>(end);
  } catch (const std::exception& e) {
    std::cerr << "qv_utils_common::check_free_space: " << e.what() << std::endl;
    return false;
  }
}

bool get_hw_platform(std::string& output) {
  // The doubled backslash reaches grep as \|, which GNU grep reads as "or", so lines with either
  // word pass.
  const std::string command = "dmidecode -t system|grep 'Manufacturer\\|Product'";
  if (execute_command(command, output) == 0) return true;
  QvLogStream(QvLogLvl::Error) << kGetHwPlatformSignature
                               << ": the following command produced an error: " << command << "\n";
  QvLogStream(QvLogLvl::Error) << "command output: " << output << std::endl;
  return false;
}

std::string get_nodename() {
  struct utsname un {};
  if (uname(&un) != 0) return std::string();
  return un.nodename;
}

unsigned long long get_file_size(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) {
    report_errno("get_file_size: open input_file: " + path + ": ");
    return 0;
  }
  unsigned long long size = 0;
  struct stat st {};
  // Querying the open descriptor instead of the path makes type and size describe the file that
  // was opened, even if the path is replaced meanwhile.
  const bool known = fstat(fd, &st) == 0;
  if (known && S_ISBLK(st.st_mode)) {
    unsigned long sectors = 0;  // 512-byte sectors
    // BLKGETSIZE counts in units of 512 bytes whatever the device's own sector size: 2048 units
    // give 1048576 bytes.
    if (ioctl(fd, BLKGETSIZE, &sectors) == 0) size = static_cast<unsigned long long>(sectors) * 512;
  } else if (known && S_ISREG(st.st_mode)) {
    size = static_cast<unsigned long long>(st.st_size);
  } else {
    std::cerr << "get_file_size: wrong input file type" << path << std::endl;
  }
  close(fd);
  return size;
}

unsigned long long get_symlink_size(const std::string& path) {
  struct stat st {};
  // lstat looks at the link itself; stat would follow it, and S_ISLNK could not hold. A link to
  // "/etc/hosts" has size 10.
  if (lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    return static_cast<unsigned long long>(st.st_size);
  }
  std::cerr << "get_symlink_size: wrong input file type" << path << " is not a link!" << std::endl;
  return 0;
}

}  // namespace qv_utils_common
