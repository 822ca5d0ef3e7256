#include "didaror_urorad/export_files.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <regex>
#include <system_error>
#include <utility>

#include "common/logger/log_stream.h"
#include "didaror_urorad/module_didaror_urorad.h"
#include "didaror_urorad/token_text/token_text.h"
#include "common/utils/line_text.h"
#include "common/utils/regular_file.h"
#include "common/utils/signal_guard.h"

namespace stdfs = std::filesystem;

namespace {

// The name of an export file. The dot before qcow2 is the pattern's wildcard:
// any one character. The ids are 64-bit numbers, so at most 19 digits each:
// the regex engine recurses once per character it matches, and an unbounded
// run of digits in the platform's answer would overflow the stack. Made when
// the program loads, not at the first use: the shutdown's clean-up reads
// export names too and must never wait for an initialisation that a held
// main thread began.
const std::regex kExportNamePattern(R"(backup-(\d{1,19})-(\d{1,19})-(\d{8})-(\d{6}).qcow2)",
                                    std::regex::ECMAScript);

const char* const kParseDeDiskAsJson =
    "boost::json::object QvModuleDidarorUrorad::parse_DE_disk_as_json(const string&)";
const char* const kParseJsonDiskAsLocalBackupPath =
    "std::string QvModuleDidarorUrorad::parse_json_disk_as_local_backup_path(const "
    "boost::json::value&)";

// fsync of the file or directory at `path`; false with `error` set on failure.
bool sync_path(const std::string& path, int flags, std::string& error) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) {
    error = "cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  const bool ok = ::fsync(fd) == 0;
  if (!ok) error = "cannot sync " + path + ": " + std::strerror(errno);
  ::close(fd);
  return ok;
}

// Copies from `in`, from its offset to its end, to `out`: in the kernel where
// it can, else through a buffer. false with `error` set when a read or a
// write fails.
bool copy_descriptor(int in, int out, std::string& error) {
  bool in_kernel = true;
  char buffer[1 << 16];
  for (;;) {
    if (in_kernel) {
      const ssize_t sent = ::sendfile(out, in, nullptr, std::size_t{1} << 30);
      if (sent > 0) continue;
      if (sent == 0) return true;
      if (errno == EINTR) continue;
      if (errno != EINVAL && errno != ENOSYS) {
        error = std::strerror(errno);
        return false;
      }
      in_kernel = false;  // this pair of files takes no sendfile(2)
    }
    const ssize_t got = ::read(in, buffer, sizeof buffer);
    if (got == 0) return true;
    if (got < 0) {
      if (errno == EINTR) continue;
      error = std::strerror(errno);
      return false;
    }
    for (ssize_t done = 0; done < got;) {
      const ssize_t put = ::write(out, buffer + done, static_cast<std::size_t>(got - done));
      if (put < 0) {
        if (errno == EINTR) continue;
        error = std::strerror(errno);
        return false;
      }
      done += put;
    }
  }
}

}  // namespace

namespace export_files {

std::string vm_config_path(const std::string& directory, const std::string& archive_name) {
  return directory + "/" + archive_name + kVmConfigName;
}

std::string backup_disks_time_path(const std::string& directory, const std::string& archive_name) {
  return directory + "/" + archive_name + kBackupDisksTimeName;
}

std::string list_file_path(const std::string& directory, const std::string& archive_name) {
  return directory + "/" + archive_name + "." + kListFileSuffix;
}

std::string vms_disks_path(const std::string& snapshot_directory) {
  return snapshot_directory + "/" + kVmsDisksName;
}

std::string export_pattern(const std::string& local_backup_path, std::int64_t vm_id,
                           std::int64_t disk_id) {
  std::string path = local_backup_path;
  if (path.empty() || path.back() != '/') path += "/";
  return path + "backup-" + std::to_string(vm_id) + "-" + std::to_string(disk_id) + "-*.qcow2";
}

namespace {

bool all_digits(std::string_view text) {
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

bool is_decimal_id(std::string_view text) { return !text.empty() && all_digits(text); }

bool is_export_date(std::string_view text) { return text.size() == 8 && all_digits(text); }

bool is_export_time(std::string_view text) { return text.size() == 6 && all_digits(text); }

bool is_same_id(std::string_view text, std::int64_t id) {
  if (!is_decimal_id(text)) return false;
  const std::string_view::size_type first = text.find_first_not_of('0');
  const std::string_view digits = first == std::string_view::npos ? "0" : text.substr(first);
  return digits == std::to_string(id);
}

bool is_export_of(const boost::json::object& record, std::int64_t vm_id, std::int64_t disk_id) {
  const boost::json::value* vmid = record.if_contains("vmid");
  const boost::json::value* disk = record.if_contains("diskId");
  return vmid != nullptr && vmid->is_string() && disk != nullptr && disk->is_string() &&
         is_same_id(vmid->get_string(), vm_id) && is_same_id(disk->get_string(), disk_id);
}

bool export_file_name(std::string_view vm_id, std::string_view disk_id, std::string_view date,
                      std::string_view time, std::string& name, std::string& fault) {
  if (!is_decimal_id(vm_id)) {
    fault = "the VM id is not decimal digits";
  } else if (!is_decimal_id(disk_id)) {
    fault = "the disk id is not decimal digits";
  } else if (!is_export_date(date)) {
    fault = "the date is not 8 decimal digits";
  } else if (!is_export_time(time)) {
    fault = "the time is not 6 decimal digits";
  } else {
    name = "backup-";
    name.append(vm_id).append("-").append(disk_id).append("-").append(date).append("-");
    name.append(time).append(".qcow2");
    return true;
  }
  return false;
}

boost::json::value parse_strict_json(const std::string& text) {
  boost::json::parse_options options;  // strict by default
  options.max_depth = 32;
  return boost::json::parse(text, boost::json::storage_ptr(), options);
}

task_answer read_task_answer(const std::string& answer, bool export_task) {
  const boost::json::value parsed = parse_strict_json(answer);
  const boost::json::object& task = parsed.as_object();
  task_answer result;
  result.completed = task.at("completed").as_bool();
  if (!result.completed) return result;
  if (task.at("status").as_string() == "ERROR") {
    result.failed = true;
    result.error = std::string(task.at("error").as_string());
    return result;
  }
  if (export_task) {
    result.backup_path =
        std::string(task.at("result").as_array().at(0).as_object().at("backupPath").as_string());
  }
  return result;
}

bool write_compact_json(const std::string& path, const boost::json::value& value) {
  qv_utils_common::SignalGuard guard;  // a file stream's open and close (signal_guard.h)
  std::ofstream out(path, std::ios::out | std::ios::trunc | std::ios::binary);
  if (!out.good()) return false;
  out << boost::json::serialize(value);
  out.close();
  return !out.fail();
}

std::string partial_copy_name(const std::string& target) {
  const stdfs::path target_path(target);
  return (target_path.parent_path() /
          ("." + target_path.filename().string() + ".part-" + std::to_string(::getpid())))
      .string();
}

bool move_file(const std::string& source, const std::string& target, std::string& error) {
  // The source came from outside (an image restored from an archive): it is
  // moved only as the regular file at its own name, never through a link.
  qv_utils_common::RegularFile file;
  if (!file.open(source)) {
    error = file.error();
    return false;
  }
  std::error_code ec;
  stdfs::rename(source, target, ec);
  if (!ec) {
    // The rename goes by name: what it moved must be the file opened above.
    if (file.is_at(target)) return true;
    error = "not the file first seen: " + source + " was replaced before it was moved onto " +
            target;
    return false;
  }
  if (ec != std::errc::cross_device_link) {
    error = stdfs::filesystem_error("cannot rename", source, target, ec).what();
    return false;
  }

  // Different file systems: copy what the descriptor reads under a hidden
  // name beside the target, make the copy durable, put it in place, and only
  // then drop the source.
  const stdfs::path target_path(target);
  const stdfs::path partial(partial_copy_name(target));
  int out = -1;
  const auto fail = [&](const std::string& text) {
    error = text;
    if (out >= 0) {
      ::close(out);
      std::error_code ignored;
      stdfs::remove(partial, ignored);
    }
    return false;
  };
  const auto system_error = [](const char* what, const stdfs::path& path) {
    const std::error_code code(errno, std::generic_category());
    return std::string(stdfs::filesystem_error(what, path, code).what());
  };
  // Exclusive, and never through a link: the name is this run's alone.
  out = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) return fail(system_error("cannot create", partial));
  std::string copy_error;
  if (!copy_descriptor(file.descriptor(), out, copy_error)) {
    return fail("cannot copy " + source + " onto " + partial.string() + ": " + copy_error);
  }
  if (::fchmod(out, file.status().st_mode & 07777) != 0) {
    return fail(system_error("cannot set the permissions of", partial));
  }
  if (::fsync(out) != 0) return fail(system_error("cannot sync", partial));
  const int closed = ::close(out);
  out = -1;
  if (closed != 0) {
    error = system_error("cannot close", partial);
    std::error_code ignored;
    stdfs::remove(partial, ignored);
    return false;
  }
  stdfs::rename(partial, target_path, ec);
  if (ec) {
    error = stdfs::filesystem_error("cannot rename", partial, target_path, ec).what();
    std::error_code ignored;
    stdfs::remove(partial, ignored);
    return false;
  }
  const std::string directory =
      target_path.has_parent_path() ? target_path.parent_path().string() : std::string(".");
  std::string sync_error;
  if (!sync_path(directory, O_RDONLY | O_DIRECTORY, sync_error)) {
    error = sync_error;  // the copy is in place; the source stays
    return false;
  }
  // Only the file that was copied goes; whatever took its name meanwhile stays.
  if (!file.is_at(source)) return true;
  stdfs::remove(source, ec);
  if (ec) {
    error = stdfs::filesystem_error("cannot remove", source, ec).what();
    return false;
  }
  return true;
}

bool create_run_file(const std::string& prefix, std::string& path, std::string& error) {
  const std::string pattern = prefix + ".XXXXXX";
  std::string name = pattern;
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) {
    const std::error_code ec(errno, std::generic_category());
    error = stdfs::filesystem_error("cannot create", stdfs::path(pattern), ec).what();
    return false;
  }
  ::close(fd);
  path = std::move(name);
  return true;
}

const placement_calls& system_placement_calls() {
  static const placement_calls calls{
      [](const char* source, const char* target) {
        return ::renameat2(AT_FDCWD, source, AT_FDCWD, target, RENAME_NOREPLACE);
      },
      [](const char* source, const char* target) { return ::link(source, target); },
      [](const char* source, const char* target) { return ::rename(source, target); },
  };
  return calls;
}

bool place_file(const std::string& source, const std::string& target, std::string& error,
                const placement_calls& calls) {
  const auto fail = [&](const char* what, int code) {
    const std::error_code ec(code, std::generic_category());
    error = stdfs::filesystem_error(what, source, target, ec).what();
    return false;
  };

  if (calls.rename_noreplace(source.c_str(), target.c_str()) == 0) return true;
  int code = errno;
  // EINVAL: the file system does not take the flag; ENOSYS: nor the kernel.
  if (code != EINVAL && code != ENOSYS && code != EOPNOTSUPP) return fail("cannot rename", code);

  if (calls.link(source.c_str(), target.c_str()) == 0) {
    if (::unlink(source.c_str()) != 0) {
      const std::error_code ec(errno, std::generic_category());
      error = stdfs::filesystem_error("cannot remove", source, ec).what();
    }
    return true;
  }
  code = errno;
  // EPERM: no hard links on this file system (FAT, some FUSE and SMB shares).
  if (code != EPERM && code != ENOSYS && code != EOPNOTSUPP) return fail("cannot link", code);

  // The name is claimed by an exclusive creation: from here on no other run
  // takes it, and the rename only ever replaces this run's own empty file.
  const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    const std::error_code ec(errno, std::generic_category());
    error = stdfs::filesystem_error("cannot create", target, ec).what();
    return false;
  }
  struct stat claimed {};
  const bool known = ::fstat(fd, &claimed) == 0;
  code = errno;
  ::close(fd);
  if (!known) {
    ::unlink(target.c_str());  // nobody else takes a name that stands
    return fail("cannot inspect", code);
  }
  if (calls.rename(source.c_str(), target.c_str()) == 0) return true;
  code = errno;
  // The empty file goes only while it is the one made above: whatever else
  // stands there now is not this run's.
  struct stat now {};
  if (::lstat(target.c_str(), &now) == 0 && S_ISREG(now.st_mode) && now.st_size == 0 &&
      now.st_dev == claimed.st_dev && now.st_ino == claimed.st_ino) {
    ::unlink(target.c_str());
  }
  return fail("cannot rename", code);
}

disk_files_guard::disk_files_guard() {
  sigset_t blocked;
  sigemptyset(&blocked);
  for (int sig : {SIGINT, SIGTERM, SIGTSTP, SIGCONT}) sigaddset(&blocked, sig);
  pthread_sigmask(SIG_BLOCK, &blocked, &previous_);
}

disk_files_guard::~disk_files_guard() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

}  // namespace export_files

boost::json::object QvModuleDidarorUrorad::parse_DE_disk_as_json(const std::string& file_name) {
  try {
    const std::string::size_type marker = file_name.rfind("backup-");
    if (marker == std::string::npos) {
      QvLogStream(QvLogLvl::Error) << kParseDeDiskAsJson
                                   << ": provided disk path is not RODEV disk backup: " << LoggableText(file_name)
                                   << "\n";
      return {};
    }
    std::smatch match;
    if (!std::regex_search(file_name, match, kExportNamePattern)) {
      QvLogStream(QvLogLvl::Error) << kParseDeDiskAsJson
                                   << ": can't parse full backup path: " << LoggableText(file_name) << "\n";
      return {};
    }
    boost::json::object disk;
    disk["backupPath"] = file_name.substr(0, marker);
    disk["vmid"] = match[1].str();
    disk["diskId"] = match[2].str();
    disk["date"] = match[3].str();
    disk["time"] = match[4].str();
    return disk;
  } catch (const std::exception& e) {
    QvLogStream(QvLogLvl::Error) << kParseDeDiskAsJson << ": exception: " << e.what() << "\n";
    return {};
  }
}

std::string QvModuleDidarorUrorad::parse_json_disk_as_local_backup_path(
    const boost::json::value& disk) {
  try {
    if (!disk.is_object()) {
      QvLogStream(QvLogLvl::Error) << kParseJsonDiskAsLocalBackupPath
                                   << ": provided the json disk_obj is not a json object\n";
      return "";
    }
    const boost::json::object& record = disk.get_object();
    if (record.empty()) {
      QvLogStream(QvLogLvl::Error) << kParseJsonDiskAsLocalBackupPath
                                   << ": provided json disk is empty\n";
      return "";
    }
    const std::string vmid(record.at("vmid").as_string());
    const std::string disk_id(record.at("diskId").as_string());
    const std::string date(record.at("date").as_string());
    const std::string time(record.at("time").as_string());
    std::string name;
    std::string fault;
    if (!export_files::export_file_name(vmid, disk_id, date, time, name, fault)) {
      QvLogStream(QvLogLvl::Error) << kParseJsonDiskAsLocalBackupPath << ": the record of disk "
                                   << qv_utils_common::one_line(disk_id)
                                   << " names no export file: " << fault << "\n";
      return "";
    }
    std::string path = conf.local_backup_path;
    if (path.empty() || path.back() != '/') path += "/";
    path += name;
    return path;
  } catch (const std::exception& e) {
    QvLogStream(QvLogLvl::Error) << kParseJsonDiskAsLocalBackupPath << ": exception: " << e.what()
                                 << "\n";
    return "";
  }
}
