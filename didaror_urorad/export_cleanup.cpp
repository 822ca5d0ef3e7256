// Removal of the disk files that the current operation left in the shared
// backup directory (`local_disk_files`).

#include <exception>
#include <memory>

#include <boost/filesystem/operations.hpp>

#include "common/logger/log_stream.h"
#include "didaror_urorad/curlapi/curl_api.h"
#include "didaror_urorad/export_files.h"
#include "didaror_urorad/module_didaror_urorad.h"

namespace fs = boost::filesystem;

namespace {

const char* const kDeleteDisksFilesFromSharedDir =
    "int QvModuleDidarorUrorad::delete_disks_files_from_shared_dir()";
const char* const kCleanAfterBackup = "int QvModuleDidarorUrorad::clean_after_backup()";

}  // namespace

int QvModuleDidarorUrorad::delete_disks_files_from_shared_dir() {
  // The signal thread may run this too while the main thread is held. Each
  // file goes with the shutdown signals held off, together with its entry,
  // so that the main thread is never held halfway and a shutdown meanwhile
  // finds exactly the files not yet removed; the signals are held off for
  // one removal at a time, not for all of them.
  int result = 0;
  // Every listed file is tried, also after a failed removal, so that one
  // stubborn file does not leave the others in the shared directory.
  for (;;) {
    export_files::disk_files_guard guard;
    if (local_disk_files.empty()) break;
    const std::string path = local_disk_files.front();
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
    } catch (const std::exception& e) {
      QvLogStream(QvLogLvl::Error) << kDeleteDisksFilesFromSharedDir << ": exception: " << e.what()
                                   << "\n";
      result = 1;
    }
    local_disk_files.erase(local_disk_files.begin());
  }
  return result;
}

int QvModuleDidarorUrorad::clean_after_backup() {
  try {
    auto api = std::make_shared<CurlAPI>(conf);
    // In a shutdown the login may take what is left of the grace.
    if (shutdown_requested.load()) api->LimitRequestTime(shutdown_request_time());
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
