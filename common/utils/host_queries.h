// Queries about the host and its files: the log-file path named in the
// backup system's main configuration file, free space on a file system, the
// hardware platform from the firmware tables, the node name, and the sizes
// of files, block devices and symbolic links.
//
// Failures are reported on standard error (get_hw_platform logs through
// QvLogStream instead) and answered with false or 0.
//
// Thread-safety: stateless, but get_logfile ends the process on failure;
// meant for the main thread.
#pragma once

#include <string>

namespace qorvane_common::null_ip_addrs {

// The unspecified addresses; every unit that includes this header holds its
// own copy.
const std::string NULL_IPV4_ADDR = "0.0.0.0";
const std::string NULL_IPV6_ADDR = "::";

}  // namespace qorvane_common::null_ip_addrs

namespace qv_utils_common {

// The value of "logfile" in the main configuration file, or
// <root>/log/Qorvane.log when no line carries it. When the file cannot be
// opened, writes "Can't open config file: <path>" to standard error and ends
// the process with exit status 1.
std::string get_logfile();

// True when the space available to unprivileged users on the file system
// holding `path` is at least `size` bytes. False (after a perror message)
// when the file system cannot be queried.
bool check_free_space(const std::string& path, const unsigned long long& size);

// The same, with the size of the file or block device `file_path` as the
// needed size. False (after a perror message) when that cannot be opened or
// measured.
bool check_free_space(const std::string& path, const std::string& file_path);

// Appends the manufacturer and product lines of the firmware's system table
// to `output`. True on success; otherwise logs two Error lines and returns
// false, leaving whatever the command printed in `output`.
bool get_hw_platform(std::string& output);

// The node name of uname.
std::string get_nodename();

// The size in bytes of a regular file (a symbolic link is followed) or of a
// block device. 0, after a message on standard error, for a path that
// cannot be opened or is of another type; callers cannot tell that from an
// empty file.
unsigned long long get_file_size(const std::string& path);

// The size of the symbolic link `path` itself (the length of the path it
// holds). 0, after a message on standard error, when `path` is no link.
unsigned long long get_symlink_size(const std::string& path);

}  // namespace qv_utils_common
