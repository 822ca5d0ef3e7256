// run(): the one operation of a module process, the order in which it calls
// the module's hooks per mode, and the exit code of every outcome.
#include <unistd.h>

#include <exception>
#include <iostream>
#include <string>

#include <boost/filesystem.hpp>

#include "common/logger/log_stream.h"
#include "module_framework/module_universal.h"

namespace fs = boost::filesystem;

namespace {

// Maps options_.mode to a fixed sequence of hook calls and turns each hook's result into the exit
// code. The capability queries answer from options_ alone, and the listing modes load the
// configuration first. Backup, restore and replica modes take their lock before the configuration,
// so a refused run has done no work yet. Results of the main step are kept in variables rather
// than returned at once, because a closing hook has to run after a failure too. Exceptions derived
// from std::exception that leave a hook end in the handlers at the bottom as ExitException.
const char* const kRun = "unsigned int QvModuleUniversal::run()";

}  // namespace

unsigned int QvModuleUniversal::run() {
  using M = QvModuleMode;
  try {
    const auto load_configuration = [this]() {
      if (load_module_config()) return true;
      QvLogStream(QvLogLvl::Error) << "Unable to load configuration from config file." << std::endl;
      return false;
    };
    // With single_operation_per_resource off this is true without calling
    // lock_resource_handling(). Backup modes pass options_.resource, while restore and replica
    // application pass options_.record_id.
    const auto lock = [this](const std::string& value) {
      return !options_.single_operation_per_resource || lock_resource_handling(value);
    };

    // The PID goes out before any lock or configuration check, so a run that is refused further
    // down has still printed it.
    if (is_operation_mode(options_.mode)) {
      std::cout << "MODULE PID:" << getpid() << std::endl;
    }

    switch (options_.mode) {
      case M::CheckClient:
        if (!load_configuration()) return ExitResourceUnavailable;
        return static_cast<unsigned int>(check_client(true));
      case M::ListAllResources:
        if (!load_configuration()) return ExitResourceUnavailable;
        return static_cast<unsigned int>(list_all_resources());
      case M::ListAllResourcesWithHeaders:
        if (!load_configuration()) return ExitResourceUnavailable;
        return static_cast<unsigned int>(list_all_resources_with_header_labels());
      case M::ListHeaders:
        if (!load_configuration()) return ExitResourceUnavailable;
        return static_cast<unsigned int>(list_header_labels());

      case M::BackupTypeQuery:
        // Backup type 1 passes whatever the module supports; any other type needs
        // incremental_supported. With type 2 and the flag off, the answer is
        // ExitIncrementalNotSupported.
        if (options_.backup_type == 1 || options_.incremental_supported) return ExitSuccess;
        QvLogStream(QvLogLvl::Error)
            << ": incremental or differential backup is not supported by module "
            << options_.program_name << std::endl;
        return ExitIncrementalNotSupported;
      case M::DedupQuery:
        return options_.dedup_supported ? ExitSuccess : ExitDedupNotSupported;
      case M::ArchivingQuery:
        return options_.archiving_supported ? ExitSuccess : ExitArchivingNotSupported;
      case M::AutonomousQuery:
        return options_.autonomous_supported ? ExitSuccess : ExitAutonomousNotSupported;

      case M::Backup:
      case M::BackupList:
      case M::CreateReplica: {
        const bool replica = options_.mode == M::CreateReplica;
        if (!lock(options_.resource)) return ExitResourceUnavailable;
        // The resource that the backup touches is locked before anything is
        // used up (the reference snapshot is unpacked and removed below), so
        // that a refused run can be started again as it stands.
        const std::string touched = touched_resource_of_backup();
        // An empty name means there is no second resource to lock. Unlike the lock above, this one
        // does not depend on single_operation_per_resource.
        if (!touched.empty() && !lock_touched_resource(touched)) return ExitResourceUnavailable;
        if (!load_configuration()) return ExitResourceUnavailable;
        // Both option checks stand before create_directories(), so a run refused for a missing
        // option creates neither directory.
        if (options_.tmp_operation_directory.empty()) {
          QvLogStream(QvLogLvl::Error)
              << "Backup module: you must define tmp_operation_directory directory" << std::endl;
          return ExitNoWorkDirectory;
        }
        if (options_.archive_name.empty()) {
          QvLogStream(QvLogLvl::Error) << "Backup module: you must define archive name"
                                       << std::endl;
          return ExitNoArchiveName;
        }
        // Directories that exist already are no error here. A real failure throws
        // filesystem_error, which ends the run with ExitException.
        fs::create_directories(snapshot_directory_path());
        fs::create_directories(leveldb_directory_path());
        // A list backup checks its whole resource_list against the restrictions read here; the
        // other two modes check through the hook. Either way a refusal comes before the reference
        // snapshot is unpacked.
        if (options_.local_restrictions) {
          if (options_.mode == M::BackupList) {
            if (!options_.resource_list.check_local_restrictions(read_local_restrictions())) {
              return ExitLocalRestriction;
            }
          } else if (!check_local_restrictions()) {
            QvLogStream(QvLogLvl::Error)
                << "Backup module: Unable to backup this resource " << options_.resource
                << (replica ? " due to the local restriction" : ". Local restriction")
                << std::endl;
            return ExitLocalRestriction;
          }
        }
        if (!resource_exists()) {
          QvLogStream(QvLogLvl::Error) << "Backup module: Unable to backup this resource "
                                       << options_.resource << ". Resource doesn't exist"
                                       << std::endl;
          return ExitResourceUnavailable;
        }
        // Without a reference snapshot the && stops at the first test and nothing is unpacked. A
        // non-zero result from unpacking is a failure.
        if (!options_.reference_snapshot.empty() &&
            unpack_snapshot_file(options_.reference_snapshot) != 0) {
          QvLogStream(QvLogLvl::Error) << "Backup module: Unable to unpack reference snapshot file: "
                                       << options_.reference_snapshot << std::endl;
          return ExitResourceUnavailable;
        }
        if (!prepare_resource_before_backup(replica)) return ExitBackupFailed;
        // The result is only stored, since release_resource_after_backup() must follow a failed
        // backup as well as a good one.
        const bool ok = make_backup();
        if (!release_resource_after_backup()) return ExitBackupFailed;
        // Closing needs both a good backup and a good release. If make_backup() gives false and
        // the release succeeds, close_backup() is skipped and the code is ExitBackupFailed; if the
        // release fails, even a good backup ends as ExitBackupFailed.
        if (ok && !close_backup(replica)) return ExitBackupFailed;
        return ok ? ExitSuccess : ExitBackupFailed;
      }

      case M::Restore: {
        if (!lock(options_.record_id)) return ExitResourceUnavailable;
        if (!load_configuration()) return ExitResourceUnavailable;
        // Must come before unpacking and the restore hooks: until it has run, the work directory
        // is still the client's own, and handle_shutdown_signal() relies on
        // restore_directory_defined to leave it alone.
        if (define_restore_directory() != 0) return ExitRestoreFailed;
        if (unpack_snapshot_file(options_.meta_file) != 0) {
          QvLogStream(QvLogLvl::Error) << "Unable to unpack snapshot file: " << options_.meta_file
                                       << std::endl;
          return ExitResourceUnavailable;
        }
        // Sets last first, so that close_restore() finds it set even when the failure came on an
        // earlier file of the restore.
        const auto fail = [this]() {
          last = true;
          close_restore();
          return ExitRestoreFailed;
        };
        if (!before_restore()) return fail();
        const bool ok = make_restore(false);
        // Called whether or not make_restore() succeeded; joining the two calls with && would skip
        // it after a failure.
        const bool after = after_restore();
        if (!ok || !after) return fail();
        // Read only after the hooks above have run. A file that is not the last one skips both
        // final steps and goes straight to the clean-up below. On the last one, deployment(false)
        // runs unless without_deployment_restore is set.
        if (last) {
          if (!after_restore_last_file()) {
            close_restore();
            return ExitRestoreFailed;
          }
          if (!without_deployment_restore && !deployment(false)) {
            close_restore();
            return ExitRestoreFailed;
          }
        }
        // Without deployment only the unpacked reference snapshot goes, and close_restore() is not
        // called on this successful path.
        if (without_deployment_restore) remove_reference_snapshot_directory();
        else close_restore();
        return ExitSuccess;
      }

      case M::ApplyReplica: {
        if (!lock(options_.record_id)) return ExitResourceUnavailable;
        if (!load_configuration()) return ExitResourceUnavailable;
        // qvfd restores into the work directory itself: held from before the
        // snapshot is unpacked, so that two replicas applied into one
        // directory never mix their files.
        if (hold_work_directory() != 0) return ExitRestoreFailed;
        if (unpack_snapshot_file(options_.meta_file) != 0) {
          QvLogStream(QvLogLvl::Error) << "Unable to unpack snapshot file: " << options_.meta_file
                                       << std::endl;
          // The finish helper is defined only further down, so this path removes the directory
          // itself.
          remove_reference_snapshot_directory();
          return ExitResourceUnavailable;
        }
        // Every path from here on removes the unpacked reference snapshot.
        const auto finish = [this](unsigned int code) {
          remove_reference_snapshot_directory();
          return code;
        };
        if (!before_restore()) return finish(ExitRestoreFailed);
        const bool ok = apply_replica();
        // As in a restore, this runs after a failed apply_replica() too, and either failure ends
        // the run.
        const bool after = after_restore();
        if (!ok || !after) return finish(ExitRestoreFailed);
        // There is no test of last here: one run applies the whole replica, so the final hook and
        // deployment(true) follow directly, each only if the step before it succeeded.
        if (!after_restore_last_file()) return finish(ExitRestoreFailed);
        if (!deployment(true)) return finish(ExitRestoreFailed);
        return finish(ExitSuccess);
      }

      case M::Version: {
        std::string version;
        std::string build;
        // Splits the full string into two parts, of which only the version is printed, on a line
        // of its own.
        split_full_version(get_full_module_version(), version, build);
        std::cout << version << std::endl;
        return ExitSuccess;
      }
      case M::ShowBackupOptions:
        autonomous_options();
        return ExitSuccess;
      case M::ShowModuleProperties:
        module_properties();
        return ExitSuccess;
      case M::RestoreParameters:
        list_restore_parameters();
        return ExitSuccess;

      // Also takes any mode value that has no case above.
      case M::NoMode:
      default:
        return ExitNoOperation;
    }
  } catch (const fs::filesystem_error& e) {
    // This handler has to stand before the next one: filesystem_error derives from std::exception
    // and would otherwise be caught there.
    QvLogStream(QvLogLvl::Error) << kRun << ": filesystem error: " << e.what() << std::endl;
    return ExitException;
  } catch (const std::exception& e) {
    QvLogStream(QvLogLvl::Error) << kRun << ": Database error: " << e.what() << std::endl;
    return ExitException;
  }
}
