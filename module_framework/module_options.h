// The options record of one module process, the list of resources of a list
// backup, and the numbers of the operations a module process can perform.
//
// `main` builds a default QvModuleOptions, declares the module's capabilities
// in it and hands a copy to the module object; the command-line parser fills
// the module's copy, and everything else reads it.
//
// Thread-safety: plain values without synchronisation; owned and used by the
// main thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The one operation a module process performs; chosen by the command line.
// Values above RestoreParameters can reach the record and mean "no operation".
enum class QvModuleMode : std::int32_t {
  NoMode = 0,
  CheckClient = 1,
  ListAllResources = 2,
  ListAllResourcesWithHeaders = 3,
  ListHeaders = 4,
  BackupTypeQuery = 5,
  DedupQuery = 6,
  ArchivingQuery = 7,
  Backup = 8,
  BackupList = 9,
  Restore = 10,
  CreateReplica = 11,
  ApplyReplica = 12,
  Version = 13,
  ShowBackupOptions = 14,
  AutonomousQuery = 15,
  ShowModuleProperties = 16,
  RestoreParameters = 17,
};

// True for the operation modes Backup .. ApplyReplica: they back up, restore or
// replicate data, take the resource lock and accept the archive options.
bool is_operation_mode(QvModuleMode mode);

// The resource paths of a list backup (option -B), in file order, duplicates kept.
class ResourceList {
 public:
  ResourceList() = default;
  ResourceList(const ResourceList&) = default;
  ResourceList& operator=(const ResourceList&) = default;
  ~ResourceList() = default;

  // Empties `paths`.
  void clear();
  // True when `paths` holds no entry.
  bool is_empty() const;

  // Replaces the content by the "path" members of the second level of the JSON
  // file at `path`. True when the file was read (also without any entry);
  // false, after an Error line, when it is missing, unreadable or not JSON
  // (the list is then empty).
  bool parse_json_file(const std::string& path);

  // False, after an Error line naming it, when some entry of `restricted`
  // equals some path of the list; true otherwise.
  bool check_local_restrictions(const std::vector<std::string>& restricted) const;

  std::vector<std::string> paths;
};

// Everything a module process was asked to do, what the module declares it can
// do, and a few values filled in while the operation runs.
struct QvModuleOptions {
  QvModuleOptions() = default;
  QvModuleOptions(const QvModuleOptions&) = default;
  QvModuleOptions& operator=(const QvModuleOptions&) = default;
  ~QvModuleOptions() = default;

  std::string program_name;               // first process argument, unchanged
  QvModuleMode mode = QvModuleMode::NoMode;
  std::uint32_t backup_type = 1;          // 1 full, 2 incremental, 3 differential
  std::string resource;                   // -A, -b, -B (for -B the JSON file's path)
  ResourceList resource_list;             // -B, read from the JSON file
  std::string resource_list_file;         // list file for qvfd, set by the module
  std::string tmp_operation_directory;    // -d; for a restore the restore directory
  std::string archive_name;               // -n
  std::string reference_snapshot;         // -s
  std::string archive_to_patch;           // -i
  std::int32_t compress_type = 1;         // -z, kept within 1..4
  bool local_restrictions = false;        // -j
  std::string module_params;              // -e
  std::string crypto = "nocrypt";         // -C
  std::string key_file;                   // -k
  std::string destination_resource;       // -d in ApplyReplica
  std::string media_server;               // -m
  std::string task_id;                    // -T
  std::string record_id;                  // -r, -R
  std::string meta_file;                  // -M
  std::string resolved_meta_file;         // meta file found by the snapshot unpacking
  std::uint32_t parallelism = 1;          // -p
  bool archiving = false;                 // -a with a full backup
  bool dgst = false;                      // --dgst
  bool autonomous = false;                // --autonomous with a backup or restore
  std::string restriction_list_path;      // no option sets it
  std::string granular_list;              // -f
  // Capability flags: what the module declares it can do.
  bool incremental_supported = false;
  bool dedup_supported = false;
  bool archiving_supported = false;
  bool autonomous_supported = false;
  bool single_operation_per_resource = false;
  bool set_to_numeric_supported = false;
  std::string remote_host;                // no option sets it
  std::string remote_user = "root";
  std::uint32_t memory_threshold = 0;     // -G, 0 = none
};
