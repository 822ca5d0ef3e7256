// init() and the command-line parser of a module process: the option table,
// the choice of the mode and the combinations each mode refuses.
#include <cstdint>
#include <exception>
#include <iostream>
#include <string>

#include <boost/program_options.hpp>

#include "common/logger/log_stream.h"
#include "module_framework/module_universal.h"
#include "module_framework/signal_handler.h"

namespace po = boost::program_options;

namespace {

// Turns the command line into a filled QvModuleOptions with one chosen mode, or refuses it.
// Boost.Program_options first writes the values into the bound fields; the checks then run in a
// fixed order, so the order of the words on the command line doesn't matter. Query options choose
// a mode first, operations such as backup or restore come next and may replace a backup type
// query, and the modifiers are checked last against the mode that came out. A refusal is a false
// return, in several cases without a message.
const char* const kParseModuleOptions =
    "bool QvModuleUniversal::parse_module_options(int, char**, QvModuleOptions&)";

// Compares against a short list written at the call, which lets each check below name the modes it
// accepts.
bool in_mode(QvModuleMode mode, std::initializer_list<QvModuleMode> modes) {
  for (QvModuleMode m : modes) {
    if (m == mode) return true;
  }
  return false;
}

void error(const std::string& text) { QvLogStream(QvLogLvl::Error) << text << std::endl; }

}  // namespace

// The signal handler is set up with this object before the parsing, so it is already in place
// while the options are read, and stays so when they are refused.
bool QvModuleUniversal::init(int argc, char** argv) {
  signal_handler = QvModuleSignalHandler::init(this);
  return parse_module_options(argc, argv, options_);
}

// True doesn't mean that a mode was chosen: "-p 4" alone passes every check and leaves the mode as
// it was, so the caller has to handle NoMode. `options` must come in with NoMode, since an already
// chosen mode makes most options refuse. After a false return the fields may be partly filled.
bool QvModuleUniversal::parse_module_options(int argc, char** argv, QvModuleOptions& options) {
  using M = QvModuleMode;
  try {
    // A process can be started with argc 0 or a null argv[0]; building a string from a null
    // pointer would be undefined.
    options.program_name = argc > 0 && argv[0] != nullptr ? argv[0] : "";
    if (argc < 2) {
      usage(options.program_name);
      return false;
    }

    // Several options share one field: both backup options and create-replica write `resource`,
    // restore and apply-replica write `record_id`. That works because the mode checks below refuse
    // two of them together.
    po::options_description desc("Options description", 80, 40);
    // clang-format off
    desc.add_options()
        ("help,h", "this message")
        ("version,V", "show version")
        ("full,1", "Define full backup")
        ("incr,2", "Define inc backup")
        ("autonomous", "Autonomous mode")
        ("show-backup-options", "Show special backup options for autonomous mode")
        ("show-module-properties", "Show module properties")
        ("create-replica,A", po::value<std::string>(&options.resource), "Create a replica of resource")
        ("is-archiving-supported,a", "Is archiving supported?")
        ("backup,b", po::value<std::string>(&options.resource), "Backup a resource")
        ("backup_list,B", po::value<std::string>(&options.resource),
            "Path to a json file containing list of resources to backup")
        ("crypto,C", po::value<std::string>(&options.crypto), "Crypto algorithm")
        ("list-headers,c", "List headers, if module is not browsable")
        ("is-dedup-supported,D", "Is deduplication supported?")
        ("tmp-operation-directory,d", po::value<std::string>(&options.tmp_operation_directory),
            "Temporary operation directory")
        ("module-params,e", po::value<std::string>(&options.module_params), "Module parameters")
        ("archive-to-patch,i", po::value<std::string>(&options.archive_to_patch), "Archive to patch")
        ("local-restrictions,j", "Enable local restrictions")
        ("key-file,k", po::value<std::string>(&options.key_file), "Crypto algorithm")
        ("list-all-resource,l", "List all resource, if module is not browsable")
        ("list-all-resource--with-headers,L", "List all resource with headers, if module is not browsable")
        ("media-server,m", po::value<std::string>(&options.media_server), "Define media server")
        ("archive-name,n", po::value<std::string>(&options.archive_name), "Define created archive name")
        ("meta-file,M", po::value<std::string>(&options.meta_file), "Define meta or snapshot file name")
        ("parallelism,p", po::value<std::uint32_t>(&options.parallelism), "Parallelism")
        ("apply-replica,R", po::value<std::string>(&options.record_id), "Apply replica record ID")
        ("restore,r", po::value<std::string>(&options.record_id), "Restore record ID")
        ("reference-snapshot,s", po::value<std::string>(&options.reference_snapshot), "Reference snapshot")
        ("task-id,T", po::value<std::string>(&options.task_id), "Task ID")
        ("check-client,t", "Check whether the module can work on the client")
        ("compress,z", po::value<std::int32_t>(&options.compress_type), "Compress")
        ("granular-list,f", po::value<std::string>(&options.granular_list),
            "List of files for granular restore")
        ("dgst", "generate signature for backup")
        ("restore-parameters,o", "List restore parameters")
        ("memory-threshold,G", po::value<std::uint32_t>(&options.memory_threshold),
            "Allowed amount of memory");
    // clang-format on

    po::variables_map vm;
    // Unknown options and values that don't convert, such as "-p abc", throw here or in notify()
    // and end in the handler below as a false return.
    po::store(po::parse_command_line(argc, argv, desc), vm);
    // This call writes the values into the bound fields; without it `options` would keep its old
    // contents. Each check below relies on it having run.
    po::notify(vm);
    const auto given = [&vm](const char* name) { return vm.count(name) != 0; };

    // Help wins over everything else: it returns true before the combinations are checked and
    // without choosing a mode.
    if (given("help")) {
      usage(options.program_name);
      std::cout << desc << std::endl;
      return true;
    }

    // Mode options, in this order whatever the command line's order; only
    // one of them may choose the mode.
    const struct {
      // Has to match a long name in the option table exactly: count() gives 0 for an unknown name,
      // so a misspelt entry would be passed over silently.
      const char* name;
      M mode;
      std::uint32_t backup_type;  // 0: unchanged
    } mode_options[] = {
        {"version", M::Version, 0},
        {"list-headers", M::ListHeaders, 0},
        {"list-all-resource--with-headers", M::ListAllResourcesWithHeaders, 0},
        {"show-backup-options", M::ShowBackupOptions, 0},
        {"show-module-properties", M::ShowModuleProperties, 0},
        {"check-client", M::CheckClient, 0},
        {"list-all-resource", M::ListAllResources, 0},
        {"full", M::BackupTypeQuery, 1},
        {"incr", M::BackupTypeQuery, 2},
        {"is-dedup-supported", M::DedupQuery, 0},
    };
    for (const auto& option : mode_options) {
      if (!given(option.name)) continue;
      // "-1 -2" ends here: full has set BackupTypeQuery, so incr finds a mode already chosen.
      if (options.mode != M::NoMode) return false;
      options.mode = option.mode;
      if (option.backup_type != 0) options.backup_type = option.backup_type;
    }

    // Operation options.
    if (given("backup")) {
      // BackupTypeQuery is accepted because -1 and -2 have a second use: with "-1 -b X" the loop
      // has set type 1, and this block replaces the mode but keeps the type.
      if (!in_mode(options.mode, {M::NoMode, M::BackupTypeQuery})) return false;
      options.mode = M::Backup;
      if (options.resource.empty()) {
        error("Resource is empty");
        return false;
      }
    }
    if (given("backup_list")) {
      // Together with -b this refuses, since the mode is Backup by now.
      if (!in_mode(options.mode, {M::NoMode, M::BackupTypeQuery})) return false;
      options.mode = M::BackupList;
      if (options.resource.empty()) {
        error(std::string(kParseModuleOptions) + ": resource is empty");
        return false;
      }
      // Here `resource` is the path of the JSON file; the resources themselves end up in
      // `resource_list`.
      if (!options.resource_list.parse_json_file(options.resource)) {
        error(std::string(kParseModuleOptions) + ": can't parse json file: " + options.resource);
        return false;
      }
    }
    if (given("restore")) {
      // Stricter than the backup options: a backup type makes no sense for a restore, so "-1 -r
      // ID" is refused.
      if (options.mode != M::NoMode) return false;
      options.mode = M::Restore;
      if (options.record_id.empty()) {
        error("Record ID is empty");
        return false;
      }
    }
    if (given("apply-replica")) {
      if (options.mode != M::NoMode) return false;
      options.mode = M::ApplyReplica;
      if (options.record_id.empty()) {
        error("Record ID is empty");
        return false;
      }
    }
    if (given("create-replica")) {
      if (!in_mode(options.mode, {M::NoMode, M::BackupTypeQuery})) return false;
      options.mode = M::CreateReplica;
      if (options.resource.empty()) {
        error("Resource is empty");
        return false;
      }
    }
    if (given("autonomous")) {
      // Alone the option is a query; with a backup or a restore it is a modifier. The block must
      // therefore follow the operation options, which settle the mode. Any other mode, replicas
      // and a bare backup type included, is refused.
      if (options.mode == M::NoMode) {
        options.mode = M::AutonomousQuery;
      } else if (in_mode(options.mode, {M::Backup, M::BackupList, M::Restore})) {
        // The value is already there, although the media-server option has its own check further
        // down, because notify() has filled all fields.
        if (!options.media_server.empty()) {
          error("Can't use media server with autonomous mode");
          return false;
        }
        options.autonomous = true;
      } else {
        return false;
      }
    }

    // Modifier options.
    const bool operation = is_operation_mode(options.mode);
    // These flags are fixed before is-archiving-supported can still set a mode; that mode is a
    // query, so they stay correct.
    const bool backup = in_mode(options.mode, {M::Backup, M::BackupList});
    const bool creating = in_mode(options.mode, {M::Backup, M::BackupList, M::CreateReplica});

    if (given("tmp-operation-directory")) {
      if (!operation) return false;
      // For a replica being applied, the directory is also the destination; the other operations
      // keep it as the temporary directory only.
      if (options.mode == M::ApplyReplica) {
        options.destination_resource = options.tmp_operation_directory;
      }
    }
    if (given("module-params") && !operation) return false;
    if (given("compress")) {
      if (!operation) return false;
      // An out-of-range value is replaced rather than refused: both "-z 9" and "-z 0" become 1.
      if (options.compress_type < 1 || options.compress_type > 4) options.compress_type = 1;
    }
    if (given("local-restrictions")) {
      if (!creating) return false;
      options.local_restrictions = true;
    }
    if (given("archive-name") && !creating) return false;
    if (given("is-archiving-supported")) {
      // Alone, -a asks whether archiving is supported; with a full backup it switches archiving
      // on. "-2 -b X -a" is refused because the type is 2, and "-1 -a" because no backup was
      // chosen.
      if (options.mode == M::NoMode) {
        options.mode = M::ArchivingQuery;
      } else if (backup && options.backup_type == 1) {
        options.archiving = true;
        std::cout << "Archiving mode: the module '" << options.program_name
                  << "' will delete the resource after the task is completed" << std::endl;
      } else {
        return false;
      }
    }
    if (given("reference-snapshot")) {
      if (!backup) return false;
      // A full backup stands on its own, so a reference is a contradiction;
      // make_backup_cmd_common() uses one only for types 2 and 3.
      if (options.backup_type == 1) {
        error("Reference snapshot cannot be defined for full backup.");
        return false;
      }
    }
    if (given("media-server")) {
      if (!operation) return false;
      if (options.autonomous) {
        error("Can't use a media server with autonomous mode");
        return false;
      }
    }
    if (given("task-id")) {
      if (!operation) return false;
      if (options.autonomous) {
        error("Can't use a media server with autonomous mode");
        return false;
      }
      // Tests the value, not the position: "-T 7 -m host" passes just like "-m host -T 7", while
      // an empty media server is refused.
      if (options.media_server.empty()) {
        error("You must define media-server before task ID");
        return false;
      }
    }
    if (given("granular-list") && options.mode != M::Restore) {
      QvLogStream(QvLogLvl::Error) << "The '-r' option must also be specified for granular restore\n";
      return false;
    }
    // Outside the creating modes the option is ignored instead of refused, unlike
    // local-restrictions and archive-name.
    if (given("dgst") && creating) options.dgst = true;
    if (given("restore-parameters")) {
      // Checked last, so it also refuses "-a -o", where -a has just set ArchivingQuery.
      if (options.mode != M::NoMode) return false;
      options.mode = M::RestoreParameters;
    }

    // Reached only when the combination was accepted, and not on the help path. An exception from
    // it still turns into a false return.
    parce_param_string();
    return true;
  } catch (const std::exception& e) {
    QvLogStream(QvLogLvl::Error) << kParseModuleOptions << ": " << e.what() << std::endl;
    return false;
  }
}
