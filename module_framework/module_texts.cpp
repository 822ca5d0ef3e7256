/*
 * Produces the texts a module shows about itself on standard output and handles two small
 * conversions. The usage text frames the fixed option lines with the module's version and its own
 * closing lines, both fetched through virtual hooks. The properties text pairs fixed-width labels
 * with the capability flags in options_, so it shows what the module has declared by the time of
 * the call. The conversions, a compression number to a word and a full version to its parts, touch
 * no member.
 */
#include <iostream>
#include <string>
#include <vector>

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>

#include "module_framework/module_universal.h"

namespace {

// The option lines of the usage text, each followed by a line end. They are
// read by people and scripts as they are; keep them byte for byte.
const char* const kUsageLines[] = {
    "       -V (show version)",
    "       -1 (Full backup supported? It returns 0 if yes)",
    "       -2 (Incremental or differential backup supported? It returns 0 if yes)",
    "       -D (Is client-side deduplication supported? It returns 0 if yes",
    "       -a (Does module support archiving? It returns 0 if yes",
    "       -h (this message)",
    "       -c (list header labels if module is not browsable)",
    "       -l (list all resources at this client without headers if module is not browsable)",
    "       -L (list all resources at this client with headers if module is not browsable)",
    "       -1 [ -C crypto algorithm -k key_file ] ] -b resource -d tmp_operation_directory  [ -m media_server -T task_id | --autonomous ]-n archive_name [ -z compress_type ] [ -j ] [ -p parallelism ] [ -a ] (create full backup or make archiving with -a option )",
    "       -2 [ -C crypto algorithm -k key_file ] ] -b resource -d tmp_operation_directory [ -m media_server -T task_id | --autonomous ]-n archive_name -s reference_snapshot [ -z compress_type ] [ -j ] [ -p parallelism ] (create incremental or differential backup)",
    "       -r record_id [ -m media_server | --autonomous ] [ -C crypto algorithm -k key_file ] [ -p parallelism ] -d destination_directory [ -i archive_to_patch ] (restore record ID)",
    "       -t (check the ability to run the module on this client)",
    "       --show-backup-options (show supported module special backup options)",
    "       --show-module-properties",
    "       -o (List restore options)",
    "       --autonomous (Autonomous mode supported? It returns 0 if yes)",
    "compress_type: 1 - no compress, 2 - fast, 3 - optimal, 4 - best",
    "       Remote replication: ",
    "       -A resource -B max_block_count [ -C crypto algorithm -k key_file ] -d tmp_operation_directory -m media_server -T task_id -n archive_name [ -p parallelism ] (create replica) ",
    "       -R record_id -B max_block_count [ -C crypto algorithm -k key_file ] -d destination_resource -m media_server [ -p parallelism ] (apply remote replica)",
};

// Labels of the properties text: 69 characters each, values start in column 70.
const char* const kSingleOperationLabel =
    "Only one data source backup operation is allowed at one time       : ";
// The spaces before the colon make up for the different label lengths; a reworded label needs its
// padding adjusted, or its value leaves the common column.
const char* const kAutonomousLabel =
    "Does the module support working in the client's autonomous mode    : ";
const char* const kIncrementalLabel =
    "Does the module support incremental or differential backup         : ";
const char* const kDedupLabel =
    "Does this module support deduplication                             : ";
const char* const kArchivingLabel =
    "Does this module support archiving                                 : ";
const char* const kRestrictionListLabel =
    "Location of the restriction list                                   : ";

// Gives words because a stream prints a bool as 1 or 0 by default, and this leaves the formatting
// state of std::cout alone.
const char* bool_text(bool value) { return value ? "true" : "false"; }

}  // namespace

// Calls the pure virtual get_full_module_version() and usage_custom(), so it needs a fully built
// module object and must not be reached from the base constructor or destructor.
void QvModuleUniversal::usage(const std::string& program) {
  std::cout << "This utility is a part of Qorvane project\n";
  std::cout << "Version: " << get_full_module_version() << "\n";
  std::cout << "Usage: " << program << "\n";
  for (const char* line : kUsageLines) std::cout << line << "\n";
  // Sends the framework's lines out before the hook runs, so they stay ahead even if the hook
  // writes to standard output by a route other than std::cout. The flush after the hook does the
  // same for whatever it left in the stream.
  std::cout.flush();
  usage_custom();
  std::cout.flush();
}

void QvModuleUniversal::module_properties() {
  std::cout << "Module properties:" << "\n" << "\n";
  std::cout << kSingleOperationLabel << bool_text(options_.single_operation_per_resource) << "\n";
  std::cout << kAutonomousLabel << bool_text(options_.autonomous_supported) << "\n";
  std::cout << kIncrementalLabel << bool_text(options_.incremental_supported) << "\n";
  std::cout << kDedupLabel << bool_text(options_.dedup_supported) << "\n";
  std::cout << kArchivingLabel << bool_text(options_.archiving_supported) << "\n";
  // No line end follows the path, so the output stops right after it, or after the label's final
  // space when the path is empty. The explicit flush is what pushes this unfinished line out.
  std::cout << kRestrictionListLabel << options_.restriction_list_path;
  std::cout.flush();
}

// The parameter is unsigned, so a negative number converts to a large one and ends in the default
// branch: -1 is reported as 4294967295.
std::string QvModuleUniversal::compress_mode_str(unsigned int compress_type) {
  switch (compress_type) {
    case 1:
      return "None";
    case 2:
      return "fast";
    case 3:
      return "optimal";
    case 4:
      return "best";
    default:
      return "Wrong or deprecated compression type: " + std::to_string(compress_type);
  }
}

int split_full_version(const std::string& full, std::string& version, std::string& build) {
  try {
    std::vector<std::string> pieces;
    boost::algorithm::split(pieces, full, boost::algorithm::is_any_of("."));
    const std::string major = pieces.empty() ? std::string() : pieces[0];
    const std::string minor = pieces.size() > 1 ? pieces[1] : std::string();
    // The caller's `build` keeps its earlier value when there is no third part, so it should be
    // initialised before the call.
    if (pieces.size() > 2) build = pieces[2];
    version = major + "." + minor;
    return 0;
  } catch (const std::exception&) {
    // Failures such as running out of memory become a result code here instead of reaching the
    // caller as an exception.
    return 1;
  }
}
