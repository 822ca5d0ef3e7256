// The framework's side of a backup: the qvfd backup command, and closing the
// backup (snapshot archive, the lines for the backup client, clean-up).

#include <sys/stat.h>

#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include <boost/algorithm/string/join.hpp>
#include <boost/filesystem/operations.hpp>

#include "common/logger/log_stream.h"
#include "common/utils/command_runner.h"
#include "common/utils/install_root.h"
#include "module_framework/module_universal.h"
#include "module_framework/qvfd_runner.h"

namespace fs = boost::filesystem;

namespace {

// Builds the qvfd command line of a backup, runs it, and afterwards turns the working files into
// the snapshot archive and the result lines on standard output. The words that depend only on the
// resource and the options are put together first; the local run then appends the destination, the
// signing and the encryption. Closing is a separate call for after the run, since it packs the
// snapshot and then deletes the working directories. Failures are logged and returned as false,
// and closing stops at the first one.
const char* const kMakeBackupCmdCommon = "bool QvModuleUniversal::make_backup_cmd_common(std::string&)";
const char* const kMakeBackupLocally = "bool QvModuleUniversal::make_backup_locally()";
const char* const kCloseBackup = "bool QvModuleUniversal::close_backup(const bool&)";

using qv_qvfd_command::fixed_path_word;
using qv_utils_common::quote_string;

using qv_qvfd_command::master_key_path;
using qv_qvfd_command::secret_key_path;

// The article is part of the text because close_backup() puts it straight into its last log line:
// type 2 gives "The task to make an incremental backup of resource ...".
std::string backup_type_text(std::uint32_t backup_type) {
  switch (backup_type) {
    case 1: return "a full";
    case 2: return "an incremental";
    case 3: return "a differential";
    default: return "";
  }
}

}  // namespace

// Derived in one place, so the name given to the signing words and the one close_backup() prints
// agree; an archive "a" gives "a.signature".
std::string QvModuleUniversal::archive_sign_filename() { return archive_filename() + ".signature"; }

// Returns the path of the secret's file, not its contents: task ID 42 gives task_secret_42 in the
// tasks directory. The local run puts this path after -s.
std::string QvModuleUniversal::get_task_secret() {
  return qv_install_root::tasks_directory() + "/task_secret_" + options_.task_id;
}

bool QvModuleUniversal::make_backup() {
  if (options_.remote_host.empty()) return make_backup_locally();
  return make_backup_remotely();
}

// Can return false halfway, so `command` is a usable line only when the result is true. The
// file-system queries use the throwing overloads, so a caller needs handlers like those in
// make_backup_locally().
bool QvModuleUniversal::make_backup_cmd_common(std::string& command) {
  const std::string hash_length = qvd_hash_length == 256 ? "-2" : "-5";

  std::string what;
  // A list file takes precedence over the resource and must be an existing regular file. A
  // resource that doesn't exist is not refused here; its quoted name goes on to qvfd.
  if (!options_.resource_list_file.empty()) {
    const std::string& list = options_.resource_list_file;
    if (!fs::exists(list)) {
      QvLogStream(QvLogLvl::Error) << kMakeBackupCmdCommon << ": resource list file doesn't exist: "
                                   << list << std::endl;
      return false;
    }
    if (!fs::is_regular_file(list)) {
      QvLogStream(QvLogLvl::Error) << kMakeBackupCmdCommon
                                   << ": resource list file is not a regular file: " << list
                                   << std::endl;
      return false;
    }
    what = quote_string(list);
  } else if (fs::is_directory(options_.resource)) {
    what = ".";
  } else {
    what = quote_string(options_.resource);
  }
  command = fixed_path_word(qv_install_root::qvfd_binary()) + " -a " +
            quote_string(qvd_hash_algorithm) + " " + hash_length + " -b " +
            std::to_string(qvd_block_size) + " -c " + what;

  if (options_.parallelism != 1) command += " -p " + std::to_string(options_.parallelism);

  // Both key paths are on the list whatever the options; local restrictions only add to it. With
  // restrictions /a and /b the value is the two key paths followed by ",/a,/b", quoted as a whole
  // so that it stays one word.
  std::string excluded = master_key_path() + "," + secret_key_path();
  if (options_.local_restrictions) {
    const std::vector<std::string> restricted = read_local_restrictions();
    if (!restricted.empty()) excluded += "," + boost::algorithm::join(restricted, ",");
  }
  command += " -x " + quote_string(excluded);

  if (numeric_owner) command += " --numeric-owner";

  switch (options_.backup_type) {
    case 1:
      break;
    // Types 2 and 3 need a reference: without a resolved meta file the command is refused, unless
    // skip_reference_snapshot is set, which leaves -S out.
    case 2:
    case 3:
      if (!skip_reference_snapshot) {
        if (options_.resolved_meta_file.empty()) {
          QvLogStream(QvLogLvl::Error) << kMakeBackupCmdCommon
                                       << ": you must define reference snapshot name (-s option)"
                                       << std::endl;
          return false;
        }
        command += " -S " + quote_string(options_.resolved_meta_file);
      }
      break;
    default:
      QvLogStream(QvLogLvl::Error) << kMakeBackupCmdCommon << ": wrong backup type: "
                                   << options_.backup_type << std::endl;
      return false;
  }

  // Zero means no -z at all. A zero typed by the user doesn't arrive here as such:
  // parse_module_options() turns values outside 1 to 4 into 1.
  if (options_.compress_type != 0) command += " -z " + compress_mode_str(options_.compress_type);
  if (options_.memory_threshold != 0) {
    command += " --memory-threshold " + std::to_string(options_.memory_threshold);
  }
  return true;
}

bool QvModuleUniversal::make_backup_locally() {
  try {
    // Cleared first, so that an early return or an exception before the run ends leaves it false.
    backup_succeeded = false;
    std::string command;
    if (!make_backup_cmd_common(command)) return false;

    if (!options_.autonomous) {
      command += " -M " + quote_string(options_.media_server) + " -N " +
                 quote_string(options_.archive_name) + " -T " + quote_string(options_.task_id) +
                 " -s " + quote_string(get_task_secret()) + " -m " + quote_string(meta_filename());
    } else {
      command += " -n " + quote_string(archive_filename()) + " -m " + quote_string(meta_filename());
    }
    if (options_.dgst) {
      command += qv_qvfd_command::sign_words(archive_sign_filename());
    }
    // A missing restriction list is no error: -X is simply left out.
    if (options_.local_restrictions && fs::exists(options_.restriction_list_path)) {
      command += " -X " + quote_string(options_.restriction_list_path);
    }
    std::string crypto;
    if (!qv_qvfd_command::crypto_words(options_.crypto, options_.key_file, crypto)) return false;
    command += crypto;
    command = "cd / && " + command + " 2>&1";

    std::string out;
    std::string info;
    // Child processes inherit the mask, so it has to be set before the run: a file that qvfd
    // creates with mode 0666 ends up as 0644. Under the later mask 077 the same request gives
    // 0600.
    umask(022);
    const bool ok = run_qvfd_command(command, out, qvfd_pid, info);
    if (!ok) {
      QvLogStream(QvLogLvl::Error) << kMakeBackupLocally << ": " << command << std::endl;
      QvLogStream(QvLogLvl::Error) << "qvfd out: " << out;
    }
    // From here on every file of the process is for the owner only.
    umask(077);
    backup_succeeded = ok;
    return ok;
  } catch (const fs::filesystem_error& e) {
    QvLogStream(QvLogLvl::Error) << kMakeBackupLocally << ": filesystem error: " << e.what()
                                 << std::endl;
  } catch (const std::exception& e) {
    QvLogStream(QvLogLvl::Error) << kMakeBackupLocally << ": exception: " << e.what() << std::endl;
  }
  return false;
}

// A false result can come after the result lines were printed, so their presence alone doesn't
// prove that the backup was closed.
bool QvModuleUniversal::close_backup(const bool& replica) {
  try {
    // remove_all() takes a missing path as nothing to remove, not as an error, so a backup without
    // this directory goes on.
    fs::remove_all(leveldb_directory_path());
  } catch (const fs::filesystem_error& e) {
    QvLogStream(QvLogLvl::Error) << kCloseBackup << ": filesystem error: " << e.what() << std::endl;
    return false;
  }

  if (pack_snapshot_file() != 0) {
    QvLogStream(QvLogLvl::Error) << kCloseBackup << ": can't create the main snapshot file: "
                                 << std::endl;
    return false;
  }

  // Outside autonomous mode the first two lines below carry the same path, that of the snapshot
  // file.
  const std::string main_file = options_.autonomous ? archive_filename() : snapshot_filename();
  std::cout << "MAIN ARCHIVE FILENAME:" << main_file << std::endl;
  std::cout << "MAIN SNAPSHOT FILENAME:" << snapshot_filename() << std::endl;
  std::cout << "MAIN ARCHIVE SIGN FILENAME:" << archive_sign_filename() << std::endl;

  boost::system::error_code ec;
  // The error_code overload doesn't throw: when the query fails, the file counts as absent and the
  // listing is skipped.
  if (!replica && file_list && fs::exists(main_file, ec)) {
    const std::string command = fixed_path_word(qv_install_root::qvfd_binary()) + " -l " +
                                quote_string(meta_filename()) + " -v 1";
    std::string output;
    if (qv_utils_common::execute_command(command, output) == 0) {
      std::cout << "FILE LISTING START:" << std::endl;
      std::cout << output;
      std::cout << "FILE LISTING END" << std::endl;
    } else {
      QvLogStream(QvLogLvl::Error) << kCloseBackup << ": command produced error: " << command
                                   << std::endl;
      QvLogStream(QvLogLvl::Error) << "Command output start: ---------------------------------------------- "
                                   << std::endl;
      QvLogStream(QvLogLvl::Error) << output << std::endl;
      QvLogStream(QvLogLvl::Error) << "Command output end ------------------------------------------------- "
                                   << std::endl;
      // Returns before the clean-up below, so a failed listing leaves the snapshot directories on
      // disk.
      return false;
    }
  }

  try {
    fs::remove_all(snapshot_directory_path());
    const std::string reference = reference_snapshot_directory_path();
    if (!reference.empty() && fs::exists(reference)) {
      QvLogStream(QvLogLvl::Info) << "Remove obsolete file: " << reference << std::endl;
      fs::remove_all(reference);
    }
  } catch (const fs::filesystem_error& e) {
    QvLogStream(QvLogLvl::Error) << kCloseBackup << ": filesystem error: " << e.what() << std::endl;
    return false;
  }

  // Placed after the last step that can return false, because archiving deletes the resource: a
  // close that fails must leave it in place.
  if (options_.archiving_supported && options_.archiving) make_archiving();

  QvLogStream(QvLogLvl::Info) << "The task to make " << backup_type_text(options_.backup_type)
                              << " backup of resource '" << options_.resource
                              << "' completed successfully" << std::endl
                              << std::endl;
  return true;
}
