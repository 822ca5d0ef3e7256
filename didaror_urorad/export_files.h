// Disk export files in the shared backup directory and the record files of a
// VM backup:
//   - an export file is named "backup-<vm id>-<disk id>-<8 digits>-<6 digits>.qcow2";
//     its disk record is the JSON object {"backupPath","vmid","diskId","date","time"}
//     (all strings); the conversions are members of QvModuleDidarorUrorad;
//   - vm.config (the VM's configuration) and backup_disks_time (the export
//     date and time per disk id) go into the archive; vms_disks.json (the
//     disk records per VM id) travels in the backup's snapshot and is the base
//     of the next incremental or differential backup.
// Also the file-system move of an export (rename, or copy and removal across
// file systems) and the guard under which the list of exported files changes.
//
// Thread-safety: the functions keep no state; any thread may call them.
// disk_files_guard blocks signals for the calling thread only.
#pragma once

#include <csignal>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/json.hpp>

namespace export_files {

// Names of the record files in the archive and in the snapshot.
inline constexpr const char* kVmConfigName = "vm.config";
inline constexpr const char* kBackupDisksTimeName = "backup_disks_time";
inline constexpr const char* kVmsDisksName = "vms_disks.json";
// Suffix of the qvfd list file after the archive name and a ".".
inline constexpr const char* kListFileSuffix = "qvfd.list";

// `directory` + "/" + `archive_name` + "vm.config" (no separator before the name).
std::string vm_config_path(const std::string& directory, const std::string& archive_name);
// `directory` + "/" + `archive_name` + "backup_disks_time".
std::string backup_disks_time_path(const std::string& directory, const std::string& archive_name);
// `directory` + "/" + `archive_name` + "." + "qvfd.list".
std::string list_file_path(const std::string& directory, const std::string& archive_name);
// `snapshot_directory` + "/vms_disks.json".
std::string vms_disks_path(const std::string& snapshot_directory);

// The names that an export of disk `disk_id` of VM `vm_id` may take in
// `local_backup_path`: ".../backup-<vm>-<disk>-*.qcow2" (for messages).
std::string export_pattern(const std::string& local_backup_path, std::int64_t vm_id,
                           std::int64_t disk_id);

// ---- The parts of an export name ----
// The module reads the parts of an export name from the platform's answer
// (parse_DE_disk_as_json, whose pattern gives them their shape) and takes
// them as written from a snapshot's vms_disks.json and from a fetched
// backup_disks_time. Whatever their source, a name is made only of parts of
// the shape below, by export_file_name.

// Whether `text` is a decimal id: one or more ASCII digits, nothing else.
bool is_decimal_id(std::string_view text);
// Whether `text` is an export date: exactly 8 ASCII digits.
bool is_export_date(std::string_view text);
// Whether `text` is an export time: exactly 6 ASCII digits.
bool is_export_time(std::string_view text);
// Whether the decimal id `text` is the number `id`, compared as numbers
// ("0077" is 77). false for a text that is no decimal id.
bool is_same_id(std::string_view text, std::int64_t id);
// Whether the disk record `record` names an export of disk `disk_id` of VM
// `vm_id`: its string members "vmid" and "diskId" are those ids
// (is_same_id). false when either is missing or not a string.
bool is_export_of(const boost::json::object& record, std::int64_t vm_id, std::int64_t disk_id);
// The file name of an export: "backup-" + `vm_id` + "-" + `disk_id` + "-" +
// `date` + "-" + `time` + ".qcow2". true with `name` set when the ids are
// decimal ids, the date an export date and the time an export time; false
// otherwise, with `fault` saying which part is malformed (without its text,
// which may hold anything) and `name` untouched.
bool export_file_name(std::string_view vm_id, std::string_view disk_id, std::string_view date,
                      std::string_view time, std::string& name, std::string& fault);

// Parses `text` as strict JSON (no comments, no trailing commas, valid UTF-8,
// at most 32 levels deep). Throws boost::system::system_error on bad input.
boost::json::value parse_strict_json(const std::string& text);

// One answer of the platform's task-status request ("/tasks/get") as the
// polls of a disk export and of a disk restore read it.
struct task_answer {
  bool completed = false;   // "completed"
  bool failed = false;      // completed with the "status" "ERROR"
  std::string error;        // "error" of a failed task
  std::string backup_path;  // finished export: "backupPath" of the first object of "result"
};

// Reads `answer` in this order: strict JSON (parse_strict_json), an object,
// the boolean "completed"; when true the string "status", then for "ERROR"
// the string "error", otherwise, for an export (`export_task`), the string
// "backupPath" of the first object of the array "result". Throws the JSON
// library's error (boost::system::system_error or a standard exception) at
// the first piece that is missing or of another kind.
task_answer read_task_answer(const std::string& answer, bool export_task);

// Writes `value` as compact JSON without a line end to `path`, truncating.
// false when the file cannot be opened or written; the file is closed and
// its data handed to the system before true is returned.
bool write_compact_json(const std::string& path, const boost::json::value& value);

// Moves the regular file `source` onto `target` (an existing target is
// replaced): a rename, or, when the two lie on different file systems, a
// copy that is written completely and synced to disk before the source is
// removed. The source is opened first as a regular file at its own name
// (qv_utils_common::RegularFile): a symbolic link, a FIFO, a device or a
// directory there is refused with `error` naming it and what it is, and
// nothing is moved or read. The copy reads that open file, and the rename
// must have moved it: when another entry took the source's name between the
// open and the rename, that entry stands at `target` and the result is false.
// On any other failure `error` holds the text of the failed operation, the
// source is untouched and no partial target is left behind; returns false. A
// copy across file systems stands complete at `target` when what failed was
// the sync of its directory or the removal of the source.
bool move_file(const std::string& source, const std::string& target, std::string& error);

// The hidden name beside `target` under which move_file copies across file
// systems in this process: "." + file name + ".part-" + process id. A clean-up
// of `target` after an interrupted move removes it too. It is as unique as
// `target`: a name of this run (create_run_file) gives a name of this run.
std::string partial_copy_name(const std::string& target);

// Creates an empty file (mode 0600) under a name that did not exist before:
// `prefix` + "." + six characters chosen by mkstemp(3), in the directory of
// `prefix`. The creation is exclusive, so no other run can make the same
// name, and none derives it: it belongs to this run until the run removes
// or renames it. true with `path` set; false with `error` naming the file
// and the reason, and nothing created.
bool create_run_file(const std::string& prefix, std::string& path, std::string& error);

// The file-system calls with which place_file takes a name, each returning 0,
// or -1 with errno set as the system call does. A test puts in a call that
// fails as a file system that does not take it would.
struct placement_calls {
  int (*rename_noreplace)(const char* source, const char* target);  // renameat2 RENAME_NOREPLACE
  int (*link)(const char* source, const char* target);
  int (*rename)(const char* source, const char* target);
};
// The real calls of the system.
const placement_calls& system_placement_calls();

// Puts the file `source` at `target` on the same file system without ever
// replacing a file there, in the first of these ways that the file system
// takes:
//   1. a rename that refuses an existing target;
//   2. a hard link at `target`, then the removal of `source`; when only the
//      removal fails, the file stands at both names and the result is true,
//      with `error` set;
//   3. an empty file (mode 0600) created exclusively at `target`, which
//      claims the name for this run, then a plain rename of `source` onto
//      that file. A process killed between the two leaves the empty file at
//      `target` and the whole file at `source`. When the rename fails, the
//      empty file is removed while it is still the one made here.
// false when something stands at `target` (`error`: "File exists" naming
// `target`) or the placement fails otherwise; then `source` is untouched and
// this run leaves nothing at `target`.
bool place_file(const std::string& source, const std::string& target, std::string& error,
                const placement_calls& calls = system_placement_calls());

// While it lives, SIGINT, SIGTERM, SIGTSTP and SIGCONT are blocked for the
// calling thread (the previous mask comes back afterwards). SIGSEGV stays
// open: a real fault while it is blocked would end the process at once, with
// no shutdown and the resource lock left behind. The
// module changes its list of exported files under it, so that the signal
// thread, which cleans up while the main thread is held in a handler, never
// finds the list half-changed.
class disk_files_guard {
 public:
  disk_files_guard();
  ~disk_files_guard();
  disk_files_guard(const disk_files_guard&) = delete;
  disk_files_guard& operator=(const disk_files_guard&) = delete;

 private:
  sigset_t previous_;
};

}  // namespace export_files
