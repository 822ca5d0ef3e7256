// Services a module may call from its hooks: running a script of the backup
// system's scripts directory, adding extra files to the current archive with
// qvfd's add mode, and telling whether a restored file is sparse.

#include <boost/filesystem/operations.hpp>
#include <cstdio>
#include <string>
#include <system_error>

#include "common/logger/log_stream.h"
#include "common/utils/command_runner.h"
#include "common/utils/install_root.h"
#include "module_framework/module_universal.h"
#include "module_framework/qvfd_runner.h"

namespace fs = boost::filesystem;
using qv_qvfd_command::fixed_path_word;
using qv_utils_common::execute_command;
using qv_utils_common::quote_string;

namespace {

// Offers three helpers that report by return value and log the details themselves. The first two
// assemble a command line as text and hand it to execute_command(), so values placed in it need
// quote_string(); quoted_path() only serves log lines. Adding special files depends on options_,
// special_files and the archive's name being set beforehand. The sparse check runs no command and
// uses the work directory's free space only to explain its finding.
const char* const kAppendSomeSpecial = "bool QvModuleUniversal::append_some_special()";
const char* const kCheckFileToRestoreForSparse =
    "int QvModuleUniversal::check_file_to_restore_for_sparse(const string&) const";

// A path as a log line writes it: in double quotes.
std::string quoted_path(const std::string& path) { return "\"" + path + "\""; }

// The scripts directory without its trailing slash.
std::string scripts_directory() {
  // The loop turns "/opt/x//" into "/opt/x" but keeps a lone "/". run_script() needs this form,
  // because it compares the result with a parent path cut off before its slash.
  std::string directory = qv_install_root::scripts_directory();
  while (directory.size() > 1 && directory.back() == '/') directory.pop_back();
  return directory;
}

}  // namespace

// Only the file name of the script decides what runs: any other directory is replaced by the
// scripts directory. True means that the script ran and returned 0.
bool QvModuleUniversal::run_script(const std::string& script, const std::string& arguments) {
  const std::string directory = scripts_directory();

  std::string path = script;
  // "/tmp/a.sh" gives the parent "/tmp" and the name "a.sh"; a bare "a.sh" gives an empty parent,
  // so it is looked up in the scripts directory as well.
  const std::string::size_type slash = path.rfind('/');
  const std::string parent = slash == std::string::npos ? std::string() : path.substr(0, slash);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  // The comparison is on text, without resolving links or "..". A script in a subdirectory does
  // not match either: "sub/a.sh" below the scripts directory is looked for as "a.sh" directly in
  // it.
  if (parent != directory) {
    QvLogStream(QvLogLvl::Warning) << "Change script path to: " << directory << std::endl;
    path = directory + "/" + name;
  }

  if (!fs::exists(path)) {
    QvLogStream(QvLogLvl::Error) << "Script doesn't exist: " << quoted_path(path) << std::endl;
    return false;
  }
  // Catches an empty script name too: the path is then the scripts directory with a slash, which
  // exists but is no regular file. A symbolic link to a regular file passes.
  if (!fs::is_regular_file(path)) {
    QvLogStream(QvLogLvl::Error) << quoted_path(path) << " is not a regular file" << std::endl;
    return false;
  }

  QvLogStream(QvLogLvl::Info) << "Run script before LVM snapshot creation. Script name: " << path
                              << " " << arguments << std::endl;
  // The arguments are a piece of the command line: a caller writes every
  // value in them as one quoted word.
  std::string output;
  const int result = execute_command(quote_string(path) + " " + arguments, output);
  QvLogStream(QvLogLvl::Info) << output << std::endl;
  QvLogStream(QvLogLvl::Info) << "Script returned code: " << result << std::endl;
  // Any non-zero code makes the call fail, although it is logged as a warning only. The output has
  // been logged by then in both cases.
  if (result != 0) {
    QvLogStream(QvLogLvl::Warning) << "Script returns code is not NULL" << std::endl;
    return false;
  }
  return true;
}

// Having nothing to add counts as success and is tested first, so a module without special files
// needs no resource list.
bool QvModuleUniversal::append_some_special() {
  if (special_files.empty()) return true;
  if (options_.resource_list_file.empty()) {
    QvLogStream(QvLogLvl::Debug) << kAppendSomeSpecial << ": options_.resource_list_file is empty"
                                 << std::endl;
    return false;
  }
  // The list file is extended before the command is built, as the same file is what --add names
  // below.
  if (!add_to_qvfd_list_file(options_.resource_list_file, special_files, false)) return false;

  const std::string archive = archive_filename();
  const std::string::size_type slash = archive.rfind('/');
  const std::string archive_directory =
      slash == std::string::npos ? std::string() : archive.substr(0, slash);

  // The && keeps qvfd from starting when the directory cannot be entered. A hash length of 256
  // selects -2, every other length -5.
  std::string command =
      "cd " + quote_string(archive_directory) + " && " +
      fixed_path_word(qv_install_root::qvfd_binary()) + " -a " + quote_string(qvd_hash_algorithm) +
      (qvd_hash_length == 256 ? " -2 " : " -5 ") + " -b " + std::to_string(qvd_block_size);
  // Outside autonomous mode the archive is named together with its media server, task and meta
  // file; in autonomous mode its path alone is enough.
  if (!options_.autonomous) {
    command += " -U " + quote_string(options_.archive_name) + " --add " +
               quote_string(options_.resource_list_file) + " -M " +
               quote_string(options_.media_server) + " -T " + quote_string(options_.task_id) +
               " -s " + quote_string(get_task_secret()) + " -m " + quote_string(meta_filename());
  } else {
    command +=
        " -u " + quote_string(archive) + " --add " + quote_string(options_.resource_list_file);
  }
  if (options_.dgst) {
    command += qv_qvfd_command::sign_words(archive_sign_filename());
  }
  // A value of 1 leaves the option out, while 4 adds " -p 4". Compression and the memory threshold
  // are left out at 0 instead.
  if (options_.parallelism != 1) command += " -p " + std::to_string(options_.parallelism);
  std::string crypto;
  // If the crypto words cannot be built, the method gives up here and qvfd is not started.
  if (!qv_qvfd_command::crypto_words(options_.crypto, options_.key_file, crypto)) return false;
  command += crypto;
  if (options_.compress_type != 0) {
    command += " -z " + compress_mode_str(static_cast<unsigned int>(options_.compress_type));
  }
  if (options_.memory_threshold != 0) {
    command += " --memory-threshold " + std::to_string(options_.memory_threshold);
  }

  QvLogStream(QvLogLvl::Info) << kAppendSomeSpecial << ": "
                              << "Execute command:" << command << std::endl;
  std::string output;
  if (execute_command(command, output) == 0) return true;
  QvLogStream(QvLogLvl::Error) << "base_backup command: " << command << std::endl;
  QvLogStream(QvLogLvl::Error) << "base_backup command result: " << output << std::endl;
  return false;
}

// Returns 7 for a sparse file and 0 otherwise. A check that could not be made also gives 0, so a
// caller learns of it only from the warning.
int QvModuleUniversal::check_file_to_restore_for_sparse(const std::string& file) const {
  bool sparse = false;
  std::string error;
  if (!qv_utils_common::is_sparse_file(file, sparse, error)) {
    QvLogStream(QvLogLvl::Warning)
        << kCheckFileToRestoreForSparse << ": unable to check sparse status of "
        << quote_string(file) << " file, error: " << error << std::endl;
    return 0;
  }
  if (!sparse) return 0;

  const std::string& directory = options_.tmp_operation_directory;
  // With an error code passed in, a failed lookup does not throw; the message then says "Unknown",
  // as it does for a capacity of 0, which must not be divided by.
  boost::system::error_code ec;
  const fs::space_info space = fs::space(directory, ec);
  std::string free_space = "Unknown";
  if (ec) {
    QvLogStream(QvLogLvl::Warning)
        << kCheckFileToRestoreForSparse << ": unable to get space info of "
        << quoted_path(directory) << ", error: " << ec.category().name() << ":" << ec.value()
        << std::endl;
  } else if (space.capacity != 0) {
    // With 25 bytes free of 200 this is 12.5, written below as "12.500000%".
    const float percent =
        static_cast<float>(space.free) / static_cast<float>(space.capacity) * 100.0f;
    char text[64];
    std::snprintf(text, sizeof text, "%f", static_cast<double>(percent));
    free_space = std::string(text) + "%";
  }
  QvLogStream(QvLogLvl::Error)
      << kCheckFileToRestoreForSparse << ": file " << quote_string(file)
      << " is a sparse file, i.e. it doesn't contain all the data required for restore."
      << " Probably it is not enough free space in a " << quoted_path(directory)
      << " folder. Free space is: " << free_space << std::endl;
  return 7;
}
