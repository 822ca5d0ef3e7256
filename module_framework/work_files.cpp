#include <string>
#include <vector>

#include <boost/algorithm/string/compare.hpp>
#include <boost/algorithm/string/finder.hpp>
#include <boost/algorithm/string/iter_find.hpp>
#include <boost/filesystem/operations.hpp>

#include "common/logger/log_stream.h"
#include "common/utils/command_runner.h"
#include "module_framework/module_universal.h"
#include "common/utils/signal_guard.h"

namespace fs = boost::filesystem;

namespace {

const char* const kUnpackSnapshotFile = "int QvModuleUniversal::unpack_snapshot_file(const string&)";
const char* const kPackSnapshotFile = "int QvModuleUniversal::pack_snapshot_file() const";
const char* const kDefineRestoreDirectory = "virtual int QvModuleUniversal::define_restore_directory()";
const char* const kHoldWorkDirectory = "int QvModuleUniversal::hold_work_directory()";
const char* const kReferenceSnapshotDirectoryPath =
    "std::string QvModuleUniversal::reference_snapshot_directory_path() const";

const char* const kTar = "/bin/tar";

// Takes `hold` on `directory`, the directory that this run's qvfd restores
// into (`what` names it in the messages). 0: held, or used without a hold on
// a file system that takes no such lock (after a Warning); 1: missing (only
// without `create`) or held by another run, after an Error. A file-system
// error throws.
int take_directory_hold(qv_directory_hold& hold, const std::string& directory, bool create,
                        const char* signature, const std::string& what) {
  std::string reason;
  switch (hold.take(directory, create, reason)) {
    case qv_directory_hold::result::missing:
      QvLogStream(QvLogLvl::Error) << signature << ": catalog 'archive to patch' doesn't exist: "
                                   << directory << std::endl;
      return 1;
    case qv_directory_hold::result::held_by_other:
      QvLogStream(QvLogLvl::Error) << signature << ": " << what << " is in use by another run: "
                                   << directory << std::endl;
      return 1;
    case qv_directory_hold::result::not_supported:
      QvLogStream(QvLogLvl::Warning) << signature << ": " << what << " cannot be held (" << reason
                                     << "), it is used without a hold: " << directory << std::endl;
      return 0;
    case qv_directory_hold::result::held:
      return 0;
  }
  return 1;
}

// The last path element of `path`: the text after its last "/".
std::string last_element(const std::string& path) {
  const std::string::size_type slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The extension of the last path element: from its last "." to the end, empty
// when it has none.
std::string extension_of(const std::string& path) {
  const std::string name = last_element(path);
  const std::string::size_type dot = name.rfind('.');
  return dot == std::string::npos ? std::string() : name.substr(dot);
}

// The last path element without its extension.
std::string stem_of(const std::string& path) {
  const std::string name = last_element(path);
  const std::string::size_type dot = name.rfind('.');
  return dot == std::string::npos ? name : name.substr(0, dot);
}

// The first line of a verbose tar listing that does not begin with the type
// of a regular file ("-") or a directory ("d"), with its control characters
// written as "?"; empty when there is none. The listing is made with numeric
// owners and escaped names, so each member is one line that begins with its
// type, and any other line (a message of tar or gzip) is taken as a member of
// another kind too.
std::string first_other_member(const std::string& listing) {
  std::string::size_type start = 0;
  while (start < listing.size()) {
    std::string::size_type end = listing.find('\n', start);
    if (end == std::string::npos) end = listing.size();
    if (listing[start] != '-' && listing[start] != 'd') {
      std::string line = listing.substr(start, end - start);
      if (line.empty()) line = "(an empty line)";
      // The line goes to the log, where it must stay one line.
      for (char& c : line) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
      }
      return line;
    }
    start = end + 1;
  }
  return {};
}

}  // namespace

std::string QvModuleUniversal::archive_filename() const {
  std::string name = options_.tmp_operation_directory + "/" + options_.archive_name;
  if (options_.autonomous) name += ".qvfd";
  return name;
}

std::string QvModuleUniversal::snapshot_filename() const {
  return options_.tmp_operation_directory + "/" + options_.archive_name + ".snap";
}

std::string QvModuleUniversal::snapshot_directory_path() const {
  return options_.tmp_operation_directory + "/" + options_.archive_name + ".snap_dir";
}

std::string QvModuleUniversal::leveldb_directory_path() const {
  return options_.tmp_operation_directory + "/" + options_.archive_name + ".snap_dir/leveldb";
}

std::string QvModuleUniversal::meta_filename() const {
  return snapshot_directory_path() + "/" + options_.archive_name + ".meta";
}

std::string QvModuleUniversal::reference_snapshot_directory_path() const {
  QvLogStream(QvLogLvl::Debug) << kReferenceSnapshotDirectoryPath << " : "
                               << reference_snapshot_directory << std::endl;
  return reference_snapshot_directory;
}

int QvModuleUniversal::unpack_snapshot_file(const std::string& file) {
  QvLogStream(QvLogLvl::Debug) << kUnpackSnapshotFile << " : " << "unpacking: " << file << std::endl;

  const std::string extension = extension_of(file);
  if (extension == ".meta") {
    options_.resolved_meta_file = file;
    return 0;
  }
  if (extension != ".snap") {
    QvLogStream(QvLogLvl::Error) << "Invalid snapshot file extension: " << '"' << file << '"'
                                 << std::endl;
    return 12;
  }

  {
    // The shutdown of an applied replica removes this directory: no signal
    // may hold this thread while the name is half written.
    qv_utils_common::SignalGuard guard;
    reference_snapshot_directory =
        options_.tmp_operation_directory + "/" + stem_of(file) + ".snap_dir";
  }
  const std::string& directory = reference_snapshot_directory;
  if (fs::exists(directory)) {
    QvLogStream(QvLogLvl::Warning) << kUnpackSnapshotFile << ": Removing already existing directory "
                                   << directory << std::endl;
    fs::remove_all(directory);
  }
  fs::create_directories(directory);

  // The snapshot comes from outside and the module runs as root: it is
  // unpacked as data. Before anything is extracted its members are listed,
  // and a snapshot that holds anything but regular files and directories
  // (a link, a FIFO, a device, ...) is refused. The extraction then gives
  // every member the module's owner and only its read, write and execute
  // bits less the umask: tar creates it so and sets no other mode bit
  // afterwards, so a set-user-id, set-group-id or sticky bit never appears.
  const std::string list_command = std::string(kTar) + " tzvf " + qv_utils_common::quote_string(file) +
                                   " --numeric-owner --quoting-style=escape";
  std::string listing;
  const int listed = qv_utils_common::execute_command(list_command, listing);
  if (listed != 0) {
    QvLogStream(QvLogLvl::Error) << kUnpackSnapshotFile << ": command: '" << list_command
                                 << "' returned code: " << listed << " result: " << listing
                                 << std::endl;
    return 12;
  }
  const std::string other_member = first_other_member(listing);
  if (!other_member.empty()) {
    QvLogStream(QvLogLvl::Error) << kUnpackSnapshotFile << ": snapshot file " << file
                                 << " is not unpacked: it may hold only regular files and directories,"
                                    " its listing shows: "
                                 << other_member << std::endl;
    return 12;
  }

  const std::string command = std::string(kTar) + " xzf " + qv_utils_common::quote_string(file) +
                              " -C " + qv_utils_common::quote_string(directory) +
                              " --no-same-owner --no-same-permissions";
  std::string output;
  // In a restore the snapshot is unpacked into the restore directory: tar
  // holds it as qvfd does, so that a tar that outlives a killed module never
  // writes into the directory of the next run.
  const int result =
      qv_utils_common::execute_command(command, output, restore_directory_hold.descriptor());
  if (result != 0) {
    QvLogStream(QvLogLvl::Error) << kUnpackSnapshotFile << ": command: '" << command
                                 << "' returned code: " << result << " result: " << output
                                 << std::endl;
    return 12;
  }

  if (!options_.autonomous) {
    QvLogStream(QvLogLvl::Info) << "Removing obsolete snapshot file: " << file << std::endl;
    try {
      fs::remove(file);
    } catch (const fs::filesystem_error& e) {
      QvLogStream(QvLogLvl::Error) << kUnpackSnapshotFile << ": filesystem error: " << e.what()
                                   << std::endl;
      return 12;
    }
  }

  for (const fs::directory_entry& entry : fs::directory_iterator(directory)) {
    const std::string name = entry.path().filename().string();
    if (extension_of(name) == ".meta") {
      options_.resolved_meta_file = directory + "/" + name;
      return 0;
    }
  }
  QvLogStream(QvLogLvl::Debug) << kUnpackSnapshotFile << ": command: '" << command
                               << "' returned code: " << 0 << " result: " << output << std::endl;
  QvLogStream(QvLogLvl::Error) << kUnpackSnapshotFile << "Snapshot doesn't contain any metafile!"
                               << std::endl;
  return 12;
}

int QvModuleUniversal::pack_snapshot_file() const {
  // The runner joins only the last command's error output; the cd's message
  // is joined here, so that a failure of either step is reported.
  const std::string command = "cd " + qv_utils_common::quote_string(snapshot_directory_path()) +
                              " 2>&1 && " + kTar + " czf " +
                              qv_utils_common::quote_string(snapshot_filename()) + " .";
  std::string output;
  const int result = qv_utils_common::execute_command(command, output);
  if (result == 0) return 0;
  QvLogStream(QvLogLvl::Debug) << kPackSnapshotFile << ": command: '" << command
                               << "' returned code: " << result << " result: " << output
                               << std::endl;
  QvLogStream(QvLogLvl::Error) << "Unable to pack snapshot file: " << output << std::endl;
  return 12;
}

int QvModuleUniversal::define_restore_directory() {
  try {
    std::string& directory = options_.tmp_operation_directory;
    // The name comes from the record alone, so another run can come to the
    // same directory (archives a_full_X and b_full_X both restore into
    // X.rest). It is held for this process; a run that finds it held stops
    // and leaves it, and everything in it, to its holder. The directory and
    // the flag that lets the shutdown remove it come together: no signal may
    // hold this thread between the two.
    const auto hold = [&](bool create) {
      if (take_directory_hold(restore_directory_hold, directory, create, kDefineRestoreDirectory,
                              "restore directory") != 0) {
        return 1;
      }
      restore_directory_defined = true;
      return 0;
    };

    if (!options_.archive_to_patch.empty()) {
      if (options_.archive_to_patch.find('/') != std::string::npos) {
        // The restore directory must stay inside the work directory: it is
        // removed with everything in it after the restore.
        QvLogStream(QvLogLvl::Error) << kDefineRestoreDirectory
                                     << ": archive to patch is not a plain name: "
                                     << options_.archive_to_patch << std::endl;
        return 1;
      }
      qv_utils_common::SignalGuard guard;
      directory += "/" + options_.archive_to_patch + ".rest";
      return hold(false);
    }

    std::string name;
    if (!options_.autonomous) {
      name = options_.record_id;
      if (name.find('/') != std::string::npos) {
        QvLogStream(QvLogLvl::Error) << kDefineRestoreDirectory
                                     << ": record ID is not a plain name: " << name << std::endl;
        return 1;
      }
    } else {
      // The record names the local archive file, e.g. /arch/vm_full_x1.qvfd:
      // the restore directory is named after the part behind "_full_".
      const std::string stem = stem_of(options_.record_id);
      std::vector<std::string> pieces;
      boost::algorithm::iter_split(pieces, stem,
                                   boost::algorithm::first_finder("_full_", boost::algorithm::is_iequal()));
      name = pieces.size() < 2 ? stem : pieces[1];
    }
    qv_utils_common::SignalGuard guard;
    directory += "/" + name + ".rest";
    return hold(true);
  } catch (const fs::filesystem_error& e) {
    QvLogStream(QvLogLvl::Error) << kDefineRestoreDirectory << ": filesystem error: " << e.what()
                                 << std::endl;
  } catch (const std::exception& e) {
    QvLogStream(QvLogLvl::Error) << kDefineRestoreDirectory << ": exception: " << e.what()
                                 << std::endl;
  }
  return 1;
}

int QvModuleUniversal::hold_work_directory() {
  if (options_.tmp_operation_directory.empty()) return 0;
  try {
    // The directory stays when the run ends: it is the caller's.
    return take_directory_hold(restore_directory_hold, options_.tmp_operation_directory, true,
                               kHoldWorkDirectory, "work directory");
  } catch (const std::exception& e) {
    QvLogStream(QvLogLvl::Error) << kHoldWorkDirectory << ": filesystem error: " << e.what()
                                 << std::endl;
  }
  return 1;
}
