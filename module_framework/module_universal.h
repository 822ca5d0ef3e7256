// The abstract base class of every backup module, and the exit codes of a
// module process.
//
// A module process builds one object of a class derived from
// QvModuleUniversal, calls init() with the process arguments and then run(),
// whose result is the exit status. The pure virtual operations are the hooks
// a module implements; the virtual operations after them have framework
// bodies a module may replace. The order of the virtual operations is fixed.
//
// Thread-safety: the object belongs to the main thread. Only `qvfd_pid`,
// `paused`, `shutdown_requested` and `restore_directory_defined` are shared
// with the signal handling (its handlers and its signal thread); they are
// lock-free atomics. The per-resource lock and the hold of the restore
// directory are between processes.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "module_framework/directory_hold.h"
#include "module_framework/module_options.h"

class qv_module_mutex;
class QvModuleSignalHandler;

// Exit status of a module process. run() returns one of these; the module's
// check and listing hooks return them too, and they pass through unchanged.
enum QvModuleExitCode : unsigned int {
  ExitSuccess = 0,                 // success; "yes" for a capability query
  ExitNoOperation = 1,             // mode 0 (also after --help) or a mode above 17
  ExitResourceUnavailable = 2,     // configuration not loaded, resource locked or
                                   // missing, snapshot not unpacked
  ExitIncrementalNotSupported = 3,
  ExitNoWorkDirectory = 4,         // backup without -d
  ExitNoArchiveName = 5,           // backup without -n
  ExitBackupFailed = 6,
  ExitRestoreFailed = 7,
  ExitLocalRestriction = 11,
  ExitModuleFailure = 12,          // only from the module's check and listing hooks
  ExitException = 13,              // an exception reached run()
  ExitAutonomousNotSupported = 14,
  ExitWrongCommandLine = 14,       // main: init() refused the command line
  ExitDedupNotSupported = 15,
  ExitArchivingNotSupported = 16,
  ExitTerminated = 17,             // ended by SIGINT, SIGTERM or SIGSEGV
};

// Splits a full version "major.minor.build" at the dots: `version` becomes
// major + "." + minor (empty parts when missing); `build` gets the third part
// and is left untouched when there is none. 0 on success, 1 on a standard
// exception (then `version` and `build` may be partly written).
int split_full_version(const std::string& full, std::string& version, std::string& build);

class QvModuleUniversal {
 public:
  // Copies `options` into options_; installs no signal handler, takes no lock.
  explicit QvModuleUniversal(const QvModuleOptions& options);
  QvModuleUniversal(const QvModuleUniversal&) = delete;
  QvModuleUniversal& operator=(const QvModuleUniversal&) = delete;

  // end_signal_handling(), then the members in reverse order.
  virtual ~QvModuleUniversal();

  // ---- Hooks every module implements (the order is fixed) ----

  // Backup modes, before qvfd. A module that hands qvfd a list of files writes
  // the list file here and sets options_.resource_list_file. false: exit 6.
  virtual bool prepare_resource_before_backup(const bool& replica) = 0;
  // After the qvfd backup, also after a failed one, and on shutdown. false: exit 6.
  virtual bool release_resource_after_backup() = 0;
  // First module step of modes 1..4 and 8..12. false: exit 2.
  virtual bool load_module_config() = 0;
  // End of the usage text.
  virtual void usage_custom() = 0;
  // Mode CheckClient; the result is the exit status.
  virtual int check_client(const bool& verbose) = 0;
  // "major.minor.build".
  virtual std::string get_full_module_version() = 0;
  // Modes ListHeaders, ListAllResources, ListAllResourcesWithHeaders; the
  // result is the exit status.
  virtual int list_header_labels() = 0;
  virtual int list_all_resources() = 0;
  virtual int list_all_resources_with_header_labels() = 0;
  // Backup modes. false: exit 2.
  virtual bool resource_exists() = 0;
  // Restore hooks; false: exit 7. By then the run has used up its snapshot
  // file, so a lock that the deployment meets (lock_touched_resource) fails
  // the restore like any other cause.
  virtual bool before_restore() = 0;
  virtual bool after_restore() = 0;
  virtual bool after_restore_last_file() = 0;
  virtual bool deployment(const bool& replica) = 0;
  // Mode ShowBackupOptions.
  virtual void autonomous_options() = 0;
  // From close_backup when archiving is supported and asked for.
  virtual void make_archiving() = 0;

  // ---- Framework bodies a module may replace ----

  // archive_filename() + ".signature".
  virtual std::string archive_sign_filename();
  // Extends options_.tmp_operation_directory in place to the restore
  // directory (created when missing) and holds it for this process until it
  // ends. 0 on success; 1 on failure, also when another process holds the
  // directory (then nothing in it is touched).
  virtual int define_restore_directory();
  // Mode RestoreParameters; does nothing here.
  virtual void list_restore_parameters();
  // Called at the end of parce_param_string(); does nothing here.
  virtual void load_custom_module_parameters();
  // Clean-up on SIGINT, SIGTERM and SIGSEGV, run by the signal thread.
  virtual void handle_shutdown_signal();
  // The qvfd restore of a replica: make_restore(true).
  virtual bool apply_replica();
  // Removes the reference snapshot directory and, after the last file of a
  // restore, the restore directory.
  virtual void close_restore();
  // The resource that a backup of options_.resource touches besides the
  // resource as written (for a VM module: the VM under its decimal id).
  // run() takes its lock with lock_touched_resource right after the backup's
  // own lock, before anything that a refusal would have to undo. Empty: none
  // (the framework's body).
  virtual std::string touched_resource_of_backup();

  // ---- Start and run ----

  // Installs the signal handling, then parses the command line into options_.
  bool init(int argc, char** argv);
  // Drops the signal handler (the six handled signals get their default
  // actions back), then the resource locks, whose names are removed when this
  // process created them. The shutdown signals are held off from before the
  // handlers go until the names are gone: one that comes meanwhile takes its
  // default action afterwards, with no lock left behind. The destructor calls
  // it; a module's own destructor calls it first, so that no shutdown
  // clean-up runs on a half-destroyed module. Main thread.
  void end_signal_handling();
  // Performs the operation of options_.mode; returns the exit status.
  unsigned int run();
  // Fills `options` from the command line; true when it is valid (also after -h).
  bool parse_module_options(int argc, char** argv, QvModuleOptions& options);

  // ---- Texts (standard output) ----

  void usage(const std::string& program);
  void module_properties();
  // "None", "fast", "optimal", "best" for 1..4; otherwise
  // "Wrong or deprecated compression type: " + the value.
  std::string compress_mode_str(unsigned int compress_type);

  // ---- Module parameters (-e) ----

  // Splits options_.module_params into the framework members and
  // custom_params, then calls load_custom_module_parameters(). A malformed
  // number in a numeric framework key throws std::invalid_argument or
  // std::out_of_range ("stoi"), which ends the command-line parse.
  void parce_param_string();
  // Absent: false, `value` untouched. Present: `value` = the stored text;
  // true when it is not empty.
  bool find_special_param(const std::string& key, std::string& value) const;

  // ---- Signals ----

  void send_signal_to_qvfd(int sig);
  void set_to_pause();
  bool is_paused();
  void continue_working();

  // ---- Resource lock ----

  // Takes the system-wide lock of `resource`. true: held; false: another
  // process holds it, or the lock could not be made (after its message).
  bool lock_resource_handling(const std::string& resource);
  // Takes, beside the operation's own lock, the lock of a resource that the
  // operation touches: the VM that a backup exports (run(), through
  // touched_resource_of_backup), or that a restore fills (the original VM, or
  // the new one once the platform has given its id). Its name lies in a name
  // space of its own (qv_resource_lock::touched_lock_name), so that it never
  // meets the lock of a record or of a resource as written; the refusal line
  // and the removal are those of lock_resource_handling. Held until
  // unlock_resource_handling() or the end of the process. Takes nothing and
  // returns true without single_operation_per_resource. false: refused or
  // not made. A backup refused here ends with 2, having done nothing; a
  // restore refused at its deployment has used up its snapshot and fails
  // with 7.
  bool lock_touched_resource(const std::string& resource);
  // Drops both locks; a name is removed only when this process created it.
  void unlock_resource_handling();

  // ---- Local restrictions ----

  // The lines of the restriction list at options_.restriction_list_path, taken
  // exactly; empty when there is no such file.
  std::vector<std::string> read_local_restrictions() const;
  // false when an entry equals options_.resource exactly.
  bool check_local_restrictions() const;

  // ---- qvfd ----

  // Runs the shell command `command`, echoes the qvfd status lines, keeps
  // `pid` at qvfd's announced process id while it runs (0 afterwards), appends
  // the other lines to `out` and the last progress text to `info`. true when
  // the process ended with status 0.
  bool run_qvfd_command(const std::string& command, std::string& out, std::atomic<pid_t>& pid,
                        std::string& info);
  // Writes the list file `path` ("QVFD file list:" header unless `append`,
  // then "   <path> : <name>" per entry). true when the file could be opened.
  // false, after an Error and with nothing written (the file not even
  // opened), when a path or a name holds a line end (LF or CR).
  bool add_to_qvfd_list_file(const std::string& path,
                             const std::map<std::string, std::string>& files, bool append);

  // ---- Backup ----

  bool make_backup();
  bool make_backup_cmd_common(std::string& command);
  bool make_backup_locally();
  bool close_backup(const bool& replica);
  std::string get_task_secret();

  // ---- Restore ----

  bool make_restore(const bool& replica);
  void remove_reference_snapshot_directory();
  // An applied replica's qvfd restores straight into the work directory:
  // holds options_.tmp_operation_directory (made when missing) for this
  // process, as define_restore_directory holds a restore directory, until the
  // run and its qvfd have ended. Nothing is held for an empty work directory.
  // 0 held (or, on a file system without such locks, used without a hold
  // after a Warning); 1 held by another run or not to be opened, after an
  // Error naming it.
  int hold_work_directory();

  // ---- Work files and snapshots (names follow the current options) ----

  std::string archive_filename() const;
  std::string meta_filename() const;
  std::string snapshot_filename() const;
  std::string snapshot_directory_path() const;
  std::string leveldb_directory_path() const;
  std::string reference_snapshot_directory_path() const;
  // 0 on success, 12 on failure. A snapshot that holds a member other than a
  // regular file or a directory fails before anything is extracted; members
  // are extracted with the process's owner and without set-user-id,
  // set-group-id and sticky bits.
  int unpack_snapshot_file(const std::string& file);
  // 0 on success, 12 on failure.
  int pack_snapshot_file() const;

  // ---- Remote host ----

  bool make_backup_remotely();
  bool cleanup_remote_host(const std::string& ssh_prefix);

  // ---- Scripts, special files, sparse files ----

  bool run_script(const std::string& script, const std::string& arguments);
  bool append_some_special();
  // 0, or 7 when `file` is sparse.
  int check_file_to_restore_for_sparse(const std::string& file) const;

 protected:
  friend class QvModuleSignalHandler;

  // Takes the lock of `resource` into `held` (a lock held there before is
  // dropped first): under lock_name, or under touched_lock_name when
  // `touched`. The body of lock_resource_handling and lock_touched_resource.
  bool take_resource_lock(std::unique_ptr<qv_module_mutex>& held, const std::string& resource,
                          bool touched = false);

  QvModuleOptions options_;
  std::map<std::string, std::string> special_files;
  bool skip_reference_snapshot = false;
  bool remove_restore_directory = true;
  std::string qvd_hash_algorithm = "sha2";
  std::int32_t qvd_hash_length = 256;
  std::uint32_t qvd_block_size = 16384;
  bool file_list = false;
  bool numeric_owner = false;
  bool last = false;
  std::string tmp_catalog;
  bool without_deployment_restore = false;
  std::atomic<pid_t> qvfd_pid{0};
  std::atomic<bool> paused{false};
  std::unique_ptr<qv_module_mutex> resource_mutex;
  // The lock of lock_touched_resource().
  std::unique_ptr<qv_module_mutex> touched_resource_mutex;
  std::string reference_snapshot_directory;
  std::unique_ptr<QvModuleSignalHandler> signal_handler;
  std::map<std::string, std::string> custom_params;
  std::atomic<bool> shutdown_requested{false};
  bool backup_succeeded = false;
  // Set by define_restore_directory() once this run's restore directory is in
  // place; the shutdown handling removes it only then.
  std::atomic<bool> restore_directory_defined{false};
  // This run's hold of the directory that its qvfd restores into: the restore
  // directory (define_restore_directory) or an applied replica's work
  // directory (hold_work_directory). The tar that unpacks the snapshot and
  // qvfd inherit it.
  qv_directory_hold restore_directory_hold;

  static_assert(std::atomic<pid_t>::is_always_lock_free);
  static_assert(std::atomic<bool>::is_always_lock_free);
};
