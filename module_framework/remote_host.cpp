// Backup through qvfd on another host: the files qvfd needs are copied there
// with scp, the same qvfd command runs there through ssh, the meta file comes
// back into the local snapshot directory and the copies are removed.

#include <atomic>
#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>
#include <string>

#include "common/logger/log_stream.h"
#include "common/utils/command_runner.h"
#include "common/utils/install_root.h"
#include "module_framework/module_universal.h"
#include "module_framework/qvfd_runner.h"

namespace fs = boost::filesystem;
using qv_utils_common::execute_command;
using qv_utils_common::quote_string;

namespace {

// A remote backup first builds the whole qvfd command locally and refuses the modes it can't
// serve, before anything touches the other host. It then probes the connection and the work
// directory, makes the directories, copies the input files, runs qvfd through ssh and fetches the
// meta file. Paths are the same on both hosts, so words built from local options also name the
// remote copies. One ssh prefix is shared by these steps and by the clean-up, which runs after a
// failure from the copying onwards as well as after success. Failures end the backup, except those
// of the clean-up, which are only warnings.
const char* const kMakeBackupRemotely = "bool QvModuleUniversal::make_backup_remotely()";
const char* const kCleanupRemoteHost = "bool QvModuleUniversal::cleanup_remote_host(const string&)";

// Absolute paths, so the programs that run don't depend on PATH.
const char* const kSsh = "/usr/bin/ssh";
const char* const kScp = "/usr/bin/scp";

// The last path element of `path`, as the file system library names it.
std::string last_element(const std::string& path) { return fs::path(path).filename().string(); }

// The ssh command that runs `command` on the remote host: the shell there
// gets `command` as one word and parses it itself.
std::string on_remote(const std::string& ssh_prefix, const std::string& command) {
  // Two shells parse the text, so arguments inside `command` need quoting of their own. With test
  // -d '/tmp/a b', the local shell strips the outer quoting added here, the remote shell strips
  // the inner one, and test sees the single argument /tmp/a b.
  return ssh_prefix + quote_string(command);
}

}  // namespace

bool QvModuleUniversal::make_backup_remotely() {
  // Cleared first and set again only at the very end, so that each early return leaves the backup
  // marked as failed.
  backup_succeeded = false;

  std::string qvfd_command;
  if (!make_backup_cmd_common(qvfd_command)) return false;

  // The three refusals (autonomous mode, signature, encryption) return without clean-up, since
  // nothing has been sent to the remote host by then.
  if (options_.autonomous) {
    QvLogStream(QvLogLvl::Error) << kMakeBackupRemotely
                                 << ": Autonomous mode is not supported for remote backup qvfd mode"
                                 << std::endl;
    return false;
  }

  const std::string& host = options_.remote_host;
  // Used as a file path: the same value is copied with scp, handed to qvfd with -s and removed by
  // the clean-up.
  const std::string task_secret = get_task_secret();
  const std::string meta_file = meta_filename();
  const std::string snapshot_directory = snapshot_directory_path();

  qvfd_command += " -M " + quote_string(options_.media_server) + " -N " +
                  quote_string(options_.archive_name) + " -T " + quote_string(options_.task_id);
  qvfd_command += " -s " + quote_string(task_secret);
  qvfd_command += " -m " + quote_string(meta_file);

  if (options_.dgst) {
    QvLogStream(QvLogLvl::Error)
        << kMakeBackupRemotely << ": Digital signature is not supported for remote backup qvfd mode"
        << std::endl;
    return false;
  }

  // Tested on the local host, because the list is copied from here. An empty path counts as no
  // list.
  const bool restriction_file_exists =
      !options_.restriction_list_path.empty() && fs::exists(options_.restriction_list_path);
  const std::string remote_restriction_file =
      snapshot_directory + "/" + last_element(options_.restriction_list_path);
  // Only the -X word depends on local_restrictions; the copy below is made whenever the list
  // exists.
  if (options_.local_restrictions && restriction_file_exists) {
    qvfd_command += " -X " + quote_string(remote_restriction_file);
  }

  if (options_.crypto != "nocrypt") {
    QvLogStream(QvLogLvl::Error)
        << kMakeBackupRemotely
        << ": Encrytping signature is not supported for remote backup qvfd mode" << std::endl;
    return false;
  }

  // Becomes part of the word that on_remote quotes, so the remote shell does the merging: qvfd's
  // error text arrives in the stream that run_qvfd_command reads.
  qvfd_command += " 2>&1";

  // Ends with a blank after the host, so that further options or the remote command can be
  // appended directly.
  const std::string ssh_prefix = std::string(kSsh) + " -q -l " +
                                 quote_string(options_.remote_user) + " " + quote_string(host) +
                                 " ";
  // User, host and path are quoted together, as scp needs user@host:path as one word.
  const auto scp_target = [&](const std::string& path) {
    return quote_string(options_.remote_user + "@" + host + ":" + path);
  };

  // Every command of this call appends to the same output, so a failure shows
  // what all the commands before it said.
  std::string output;
  const auto command_error = [&](const std::string& command) {
    return std::string(kMakeBackupRemotely) +
           ": the following command produced an error: " + command + "\n" +
           "command output: " + output;
  };
  // Runs `command`; on failure logs the command error (followed by `detail`),
  // cleans up the remote host when `cleanup` and returns false.
  const auto run_step = [&](const std::string& command, bool cleanup,
                            const std::string& detail = std::string()) {
    if (execute_command(command, output) == 0) return true;
    QvLogStream(QvLogLvl::Error) << command_error(command) << detail << std::endl;
    if (cleanup) cleanup_remote_host(ssh_prefix);
    return false;
  };

  QvLogStream(QvLogLvl::Info) << "Testing connection to remote host: " << host << std::endl;
  // BatchMode and the disabled password login make ssh fail instead of waiting for input that
  // nobody would give, and an unreachable host is given up after 5 seconds. The options may follow
  // the host because ssh goes on reading options there until the command starts.
  const std::string connection_test = ssh_prefix + " -o ConnectTimeout=" + "5" +
                                      " -o PasswordAuthentication=no -o PubkeyAuthentication=yes" +
                                      " -o BatchMode=yes" + " 'exit 0'";
  if (execute_command(connection_test, output) != 0) {
    QvLogStream(QvLogLvl::Error) << kMakeBackupRemotely << ": the ssh unable to connect. "
                                 << "command output: " << output << "\n"
                                 << "ssh connection failed to: " << host << std::endl;
    return false;
  }

  const std::string& work_directory = options_.tmp_operation_directory;
  // The work directory has to exist on the remote host already; this step only tests for it and
  // creates nothing.
  if (execute_command(on_remote(ssh_prefix, "test -d " + quote_string(work_directory)), output) !=
      0) {
    QvLogStream(QvLogLvl::Error) << kMakeBackupRemotely << "command output: " << output << "\n"
                                 << "folder: " << work_directory
                                 << " does not exist on remote host: " << host << std::endl;
    return false;
  }

  QvLogStream(QvLogLvl::Info) << "Creating directories on remote host: " << host << std::endl;
  // scp creates no missing parent directories, so this must come before the copies. With -p,
  // directories that exist already are no error, and a repeated run passes.
  if (!run_step(on_remote(ssh_prefix,
                          "mkdir -p " + quote_string(snapshot_directory) + " " +
                              qv_qvfd_command::fixed_path_word(qv_install_root::tasks_directory())),
                false)) {
    return false;
  }

  QvLogStream(QvLogLvl::Info) << "Coping files to remote host: " << host << std::endl;
  // From this copy on, a failing step cleans up the remote host, because files may already lie
  // there.
  if (!run_step(std::string(kScp) + " " + quote_string(task_secret) + " " + scp_target(task_secret),
                true)) {
    return false;
  }
  if (!run_step(std::string(kScp) + " " + quote_string(options_.resource_list_file) + " " +
                    scp_target(options_.resource_list_file),
                true)) {
    return false;
  }
  // The target is the directory, not a file name, so scp keeps the list's last name, which -X and
  // the clean-up rely on.
  if (restriction_file_exists &&
      !run_step(std::string(kScp) + " " + quote_string(options_.restriction_list_path) + " " +
                    scp_target(snapshot_directory),
                true)) {
    return false;
  }

  QvLogStream(QvLogLvl::Info) << "Starting remote QVFD execution on remote host: " << host
                              << std::endl;
  const std::string remote_qvfd = on_remote(ssh_prefix, qvfd_command);
  std::string qvfd_output;
  std::string progress;
  // The process id that the remote qvfd announces belongs to the remote host.
  // It is kept apart from qvfd_pid, so that pause and resume never signal an
  // unrelated local process with that number; they are not forwarded to a
  // remote qvfd.
  std::atomic<pid_t> remote_pid{0};
  // ssh passes on the exit status of the remote command, so true means that qvfd itself ended with
  // 0 and not merely that the connection held.
  if (!run_qvfd_command(remote_qvfd, qvfd_output, remote_pid, progress)) {
    QvLogStream(QvLogLvl::Error) << kMakeBackupRemotely << ": remote QVFD command " << remote_qvfd
                                 << "\n"
                                 << " produced an error, "
                                 << "qvfd out: " << qvfd_output;
    cleanup_remote_host(ssh_prefix);
    return false;
  }

  QvLogStream(QvLogLvl::Info) << "Remote QVFD execution finished successfully" << std::endl;
  // Checked apart from the exit status, so that a missing meta file is reported as such and not as
  // a failed copy.
  if (!run_step(on_remote(ssh_prefix, "test -f " + quote_string(meta_file)), true,
                "\nmetafile: " + meta_file + " does not exist on remote host: " + host)) {
    return false;
  }

  QvLogStream(QvLogLvl::Info) << "Coping resulting files from remote host: " << host << std::endl;
  // Must precede the clean-up, which deletes the remote meta file. The local copy gets the same
  // path.
  if (!run_step(std::string(kScp) + " " + scp_target(meta_file) + " " + quote_string(meta_file),
                true)) {
    return false;
  }

  // The meta file is already local here, so leftovers on the remote host don't turn the backup
  // into a failure.
  if (!cleanup_remote_host(ssh_prefix)) {
    QvLogStream(QvLogLvl::Warning)
        << kMakeBackupRemotely << ": unable to cleanup remote host: " << host << std::endl;
  }
  backup_succeeded = true;
  return true;
}

// Both steps run even when the first fails, and one failure is enough for false. After an early
// failure a warning is normal: if the meta file was never written, rm reports it and ends with an
// error, yet still removes the other files it was given.
bool QvModuleUniversal::cleanup_remote_host(const std::string& ssh_prefix) {
  QvLogStream(QvLogLvl::Info) << "Cleaning remote host" << std::endl;
  bool result = true;
  std::string output;

  const auto run_step = [&](const std::string& remote_command) {
    const std::string command = on_remote(ssh_prefix, remote_command);
    if (execute_command(command, output) == 0) return;
    QvLogStream(QvLogLvl::Warning)
        << kCleanupRemoteHost << ": the following command produced an error: " << command << "\n"
        << "command output: " << output << std::endl;
    result = false;
  };

  const std::string snapshot_directory = snapshot_directory_path();
  std::string remove = "rm " + quote_string(options_.resource_list_file) + " " +
                       quote_string(get_task_secret()) + " " + quote_string(meta_filename());
  // Has to match the condition under which make_backup_remotely copies the list. A copy left out
  // here would stay in the snapshot directory and make the rmdir below fail.
  if (!options_.restriction_list_path.empty() && fs::exists(options_.restriction_list_path)) {
    remove +=
        " " + quote_string(snapshot_directory + "/" + last_element(options_.restriction_list_path));
  }
  run_step(remove);
  // rmdir takes only an empty directory, so it has to follow the rm, and files that this backup
  // didn't put there are never deleted with it.
  run_step("rmdir " + quote_string(snapshot_directory));
  return result;
}
