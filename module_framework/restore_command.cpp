// The framework's side of a restore and of applying a replica: the qvfd
// restore command and the removal of what a restore leaves behind.

#include <exception>
#include <string>

#include <boost/filesystem/operations.hpp>

#include "common/logger/log_stream.h"
#include "common/utils/command_runner.h"
#include "common/utils/install_root.h"
#include "common/utils/signal_guard.h"
#include "module_framework/module_universal.h"
#include "module_framework/qvfd_runner.h"

namespace fs = boost::filesystem;

namespace {

// A restore is one qvfd command line, assembled from the options and run through run_qvfd_command;
// applying a replica is the same command with one more word. Closing a restore removes the
// reference snapshot directory and, under further conditions, the temporary operation directory.
// Exceptions derived from std::exception are caught and logged here: make_restore turns them into
// false, while the removals just end.
const char* const kMakeRestore = "bool QvModuleUniversal::make_restore(const bool&)";
const char* const kCloseRestore = "virtual void QvModuleUniversal::close_restore()";
const char* const kRemoveReferenceSnapshotDirectory =
    "void QvModuleUniversal::remove_reference_snapshot_directory()";

using qv_utils_common::quote_string;

}  // namespace

bool QvModuleUniversal::make_restore(const bool& replica) {
  try {
    std::string command = qv_qvfd_command::fixed_path_word(qv_install_root::qvfd_binary()) +
                          " -a " + quote_string(qvd_hash_algorithm) + " " +
                          (qvd_hash_length == 256 ? "-2" : "-5") + " -b " +
                          std::to_string(qvd_block_size);
    // The record id goes with -R beside the media server, task, secret and meta file; an
    // autonomous restore passes it with -r and needs none of those.
    if (!options_.autonomous) {
      command += " -R " + quote_string(options_.record_id) + " -M " +
                 quote_string(options_.media_server) + " -T " + quote_string(options_.task_id) +
                 " -s " + quote_string(get_task_secret()) + " -m " +
                 quote_string(options_.resolved_meta_file);
    } else {
      command += " -r " + quote_string(options_.record_id);
    }
    command += " -d " + quote_string(options_.tmp_operation_directory);

    // The key file is checked before qvfd starts, so a wrong setting is logged by name and nothing
    // is unpacked.
    if (options_.crypto != "nocrypt") {
      if (options_.key_file.empty()) {
        QvLogStream(QvLogLvl::Error) << kMakeRestore << ": you must define key file" << std::endl;
        return false;
      }
      if (!fs::exists(options_.key_file)) {
        QvLogStream(QvLogLvl::Error) << kMakeRestore << ": there is no key file: "
                                     << options_.key_file << std::endl;
        return false;
      }
      command += " -C " + quote_string(options_.crypto) + " -k " + quote_string(options_.key_file);
    }
    if (replica) command += " -E";
    // A parallelism of 1 adds no word, while 4 adds " -p 4".
    if (options_.parallelism != 1) command += " -p " + std::to_string(options_.parallelism);
    if (!options_.granular_list.empty()) command += " -f " + quote_string(options_.granular_list);
    if (options_.set_to_numeric_supported) command += " --set-to-numeric";
    // Puts qvfd's error text into the same pipe, so that it ends up in `out` and can be logged on
    // failure.
    command += " 2>&1";

    std::string out;
    std::string info;
    // Passing the member qvfd_pid makes the running qvfd's id visible outside this call;
    // run_qvfd_command sets it back to 0 when it ends. `out` receives neither the PID line nor the
    // progress lines.
    const bool ok = run_qvfd_command(command, out, qvfd_pid, info);
    if (!ok) {
      QvLogStream(QvLogLvl::Error) << kMakeRestore << ": " << command << std::endl;
      QvLogStream(QvLogLvl::Error) << "qvfd out: " << out;
    } else if (!replica) {
      QvLogStream(QvLogLvl::Info) << "The archive '" << options_.record_id
                                  << "' has been unpacked successfully" << std::endl;
    }
    return ok;
  } catch (const fs::filesystem_error& e) {
    QvLogStream(QvLogLvl::Error) << kMakeRestore << ": filesystem error: " << e.what() << std::endl;
  } catch (const std::exception& e) {
    QvLogStream(QvLogLvl::Error) << kMakeRestore << ": std exception: " << e.what() << std::endl;
    QvLogStream(QvLogLvl::Error) << kMakeRestore << ": " << e.what() << std::endl;
  }
  return false;
}

bool QvModuleUniversal::apply_replica() { return make_restore(true); }

void QvModuleUniversal::close_restore() {
  // Runs for each mode, before the conditions below. It catches its own standard exceptions, so a
  // failed removal there doesn't keep the restore directory from being removed.
  remove_reference_snapshot_directory();
  try {
    if (options_.mode == QvModuleMode::Restore && last && remove_restore_directory) {
      QvLogStream(QvLogLvl::Info) << "Remove temporary operation directory: "
                                  << options_.tmp_operation_directory << std::endl;
      // Once it is gone, the next run may make the directory anew under the
      // same name: from then on a shutdown of this run must not remove that
      // name, so the removal and the flag change with no signal between.
      qv_utils_common::SignalGuard guard;
      // If the removal throws, the next line is skipped: restore_directory_defined stays true and
      // the directory still counts as this run's own.
      fs::remove_all(options_.tmp_operation_directory);
      restore_directory_defined = false;
    }
  } catch (const fs::filesystem_error& e) {
    QvLogStream(QvLogLvl::Error) << kCloseRestore << ": boost::filesystem: " << e.what() << std::endl;
  } catch (const std::exception& e) {
    QvLogStream(QvLogLvl::Error) << kCloseRestore << ": exception: " << e.what() << std::endl;
  }
}

void QvModuleUniversal::remove_reference_snapshot_directory() {
  try {
    const std::string directory = reference_snapshot_directory_path();
    // An empty path means there is no reference snapshot, and a directory already gone is no
    // error, so a repeated call does nothing.
    if (!directory.empty() && fs::exists(directory)) {
      QvLogStream(QvLogLvl::Info) << "Remove obsolete snapshot directory: " << directory
                                  << std::endl;
      fs::remove_all(directory);
    }
  } catch (const fs::filesystem_error& e) {
    QvLogStream(QvLogLvl::Error) << kRemoveReferenceSnapshotDirectory
                                 << ": boost::filesystem: " << e.what() << std::endl;
  } catch (const std::exception& e) {
    QvLogStream(QvLogLvl::Error) << kRemoveReferenceSnapshotDirectory << ": exception: "
                                 << e.what() << std::endl;
  }
}
