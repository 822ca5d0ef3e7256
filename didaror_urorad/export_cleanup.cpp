// Removal of the disk files that the current operation left in the shared
// backup directory (`local_disk_files`), and what a shutdown does about an
// export still in progress.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <limits>
#include <memory>

#include <boost/filesystem/operations.hpp>

#include "common/logger/log_stream.h"
#include "didaror_urorad/curlapi/curl_api.h"
#include "didaror_urorad/export_files.h"
#include "didaror_urorad/module_didaror_urorad.h"
#include "module_framework/signal_handler.h"

namespace fs = boost::filesystem;

namespace {

const char* const kDeleteDisksFilesFromSharedDir =
    "int QvModuleDidarorUrorad::delete_disks_files_from_shared_dir()";
const char* const kCleanAfterBackup = "int QvModuleDidarorUrorad::clean_after_backup()";
const char* const kFinishPendingExport = "void QvModuleDidarorUrorad::finish_pending_export()";

// The longest one request may take under `conf`: its time-out, or
// kUnlimitedRequestSeconds when the time-out is 0 (no limit); 0 for a
// negative time-out, which libcurl refuses at once. Kept far from the int
// range's end, so that sums of a few of them cannot overflow.
int request_seconds(const de_conf& conf) {
  const int seconds =
      conf.timeout == 0 ? QvModuleDidarorUrorad::kUnlimitedRequestSeconds : conf.timeout;
  return std::clamp(seconds, 0, std::numeric_limits<int>::max() / 8);
}

}  // namespace

int QvModuleDidarorUrorad::delete_disks_files_from_shared_dir() {
  // The signal thread may run this too while the main thread is held; with
  // the handled signals blocked here the main thread is never held halfway.
  export_files::disk_files_guard guard;
  if (local_disk_files.empty()) return 0;

  int result = 0;
  try {
    // Every listed file is tried, also after a failed removal, so that one
    // stubborn file does not leave the others in the shared directory.
    for (const std::string& path : local_disk_files) {
      try {
        // A move across file systems that was cut short (a signal during the
        // copy) leaves its hidden partial copy beside the listed name.
        boost::system::error_code ignored;
        fs::remove(export_files::partial_copy_name(path), ignored);
        if (!fs::remove(path)) {
          QvLogStream(QvLogLvl::Warning) << kDeleteDisksFilesFromSharedDir << ": the file " << path
                                         << " does not exist. Try to remove other disks files\n";
        }
      } catch (const fs::filesystem_error& e) {
        QvLogStream(QvLogLvl::Error) << kDeleteDisksFilesFromSharedDir
                                     << ": filesystem error: " << e.what() << "\n";
        result = 1;
      }
    }
  } catch (const std::exception& e) {
    QvLogStream(QvLogLvl::Error) << kDeleteDisksFilesFromSharedDir << ": exception: " << e.what()
                                 << "\n";
    result = 1;
  }
  local_disk_files.clear();
  return result;
}

int QvModuleDidarorUrorad::clean_after_backup() {
  try {
    auto api = std::make_shared<CurlAPI>(conf);
    if (login_to_de(api) != 0) {
      QvLogStream(QvLogLvl::Error) << kCleanAfterBackup << ": unable to login to platform\n";
      return 1;
    }
    if (delete_disks_files_from_shared_dir() != 0) {
      QvLogStream(QvLogLvl::Error) << kCleanAfterBackup
                                   << ": there was a problem while removing disk files\n";
      return 1;
    }
    return 0;
  } catch (const std::exception& e) {
    QvLogStream(QvLogLvl::Error) << kCleanAfterBackup << ": exception: " << e.what() << "\n";
    return 1;
  }
}

bool QvModuleDidarorUrorad::release_resource_after_backup() { return clean_after_backup() == 0; }

void QvModuleDidarorUrorad::announce_shutdown_cleanup_time() const {
  QvModuleSignalHandler::set_cleanup_allowance(request_seconds(conf) * kShutdownCleanupRequests);
}

void QvModuleDidarorUrorad::handle_shutdown_signal() {
  // The images placed for the platform's disk restores belong to this run
  // only; nothing else would remove them once the process has ended.
  if (options_.mode == QvModuleMode::Restore || options_.mode == QvModuleMode::ApplyReplica) {
    clean_up_after_deployment();
  }
  if (options_.mode == QvModuleMode::Backup || options_.mode == QvModuleMode::BackupList ||
      options_.mode == QvModuleMode::CreateReplica) {
    finish_pending_export();
  }
  QvModuleUniversal::handle_shutdown_signal();
}

void QvModuleDidarorUrorad::finish_pending_export() {
  std::string task;
  std::chrono::steady_clock::time_point deadline;
  {
    export_files::disk_files_guard guard;
    task = pending_export_task;
    deadline = pending_export_deadline;
  }
  if (task.empty()) return;

  // Every step may take one request time-out (or a poll's sleep) more.
  const int step_seconds = request_seconds(conf) + kPollSeconds;
  try {
    QvModuleSignalHandler::extend_shutdown_bound(step_seconds);
    auto api = std::make_shared<CurlAPI>(conf);
    if (login_to_de(api) != 0) {
      QvLogStream(QvLogLvl::Error) << kFinishPendingExport << ": unable to login to platform\n";
      return;
    }
    // As long as the backup itself would still have waited for it.
    const auto left = std::chrono::duration_cast<std::chrono::seconds>(
        deadline - std::chrono::steady_clock::now());
    for (std::int64_t waited = 0;; waited += kPollSeconds) {
      QvModuleSignalHandler::extend_shutdown_bound(step_seconds);
      const export_files::task_answer status =
          export_files::read_task_answer(api->GetTaskStatus(task), true);
      if (status.completed) {
        if (status.failed) return;  // nothing was written
        const std::string path =
            parse_json_disk_as_local_backup_path(parse_DE_disk_as_json(status.backup_path));
        if (!path.empty()) {
          export_files::disk_files_guard guard;
          local_disk_files.push_back(path);
          pending_export_task.clear();
        }
        return;
      }
      if (waited >= left.count()) {
        QvLogStream(QvLogLvl::Error) << kFinishPendingExport << ": the export of task " << task
                                     << " did not finish in time; its file may appear in "
                                     << conf.local_backup_path << " later\n";
        return;
      }
      QvLogStream(QvLogLvl::Info) << kFinishPendingExport
                                  << ": waiting for the export to remove it. Task guid: " << task
                                  << "\n";
      sleeper_(std::chrono::seconds(kPollSeconds));
    }
  } catch (const std::exception& e) {
    QvLogStream(QvLogLvl::Error) << kFinishPendingExport << ": exception: " << e.what() << "\n";
  }
}
