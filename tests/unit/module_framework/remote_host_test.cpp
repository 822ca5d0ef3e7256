// Remote-host backup against a real sshd on a loopback port.
//
// The "remote host" is this machine seen through an sshd that runs in a mount
// namespace of its own: there the local work area and the installation's
// var/ are fresh, empty file systems, so the remote side has its own work
// directory, task directory and qvfd store, while the qvfd stand-in (bin/) and
// the data files are the same. The client side reads its ssh configuration
// from a home directory of the test, given to ssh through nss_wrapper (ssh
// takes the home directory from the password database, not from $HOME); the
// machine's own ssh configuration is neither read nor changed.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/utils/command_runner.h"
#include "tests/unit/module_framework/test_module_helpers.h"

namespace {

namespace fs = std::filesystem;
using qv_test::read_file;
using qv_test::TestModule;
using qv_test::write_file;

const char* const kPrefix = "bool QvModuleUniversal::make_backup_remotely()";
const char* const kNssWrapper = "/usr/lib/x86_64-linux-gnu/libnss_wrapper.so";
const char* const kHostAlias = "qvtest-remote";
const char* const kSilentAlias = "qvtest-silent";
const char* const kTaskId = "77";

// A TCP port on 127.0.0.1 that nothing listens on right now.
int free_loopback_port() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

bool port_accepts(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return ok;
}

int run(const std::string& command) {
  std::string output;
  return qv_utils_common::execute_command(command, output);
}

// A TCP listener on 127.0.0.1 that takes every connection and never says a
// word, like a host whose ssh service hangs. After `cap` it drops the
// connections, so that a client without a time-out of its own ends too.
class SilentListener {
 public:
  explicit SilentListener(std::chrono::seconds cap) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        listen(fd_, 8) != 0 || getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        pipe2(stop_, O_CLOEXEC) != 0) {
      throw std::runtime_error("no loopback listener");
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this, cap] { hold(cap); });
  }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  ~SilentListener() {
    (void)!write(stop_[1], "s", 1);
    thread_.join();
    close(stop_[0]);
    close(stop_[1]);
    close(fd_);
  }

  int port() const { return port_; }
  // How many connections it has taken.
  int accepted() const { return accepted_; }

 private:
  void hold(std::chrono::seconds cap) {
    const auto deadline = std::chrono::steady_clock::now() + cap;
    std::vector<int> held;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
      if (fds[1].revents != 0) break;
      if ((fds[0].revents & POLLIN) != 0) {
        const int connection = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection >= 0) {
          held.push_back(connection);
          ++accepted_;
        }
      }
    }
    for (int connection : held) close(connection);
  }

  int fd_ = -1;
  int port_ = 0;
  int stop_[2] = {-1, -1};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

// Sets environment variables for the length of the scope.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        unsetenv(it->first.c_str());
      }
    }
  }
  void set(const std::string& name, const std::string& value) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    setenv(name.c_str(), value.c_str(), 1);
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// An installation root with the qvfd stand-in and the task secret, a local
// work directory with a list file naming two data files, and a test module
// set up for a remote backup to `kHostAlias`.
class RemoteHostTest : public qv_test::ScratchRootTest {
 protected:
  void SetUp() override {
    const char* source = std::getenv("QV_SOURCE_DIR");
    ASSERT_NE(source, nullptr) << "QV_SOURCE_DIR names the source tree";
    fs::create_directories(root_.path() + "/bin");
    fs::copy_file(std::string(source) + "/fakes/qvfd/qvfd", root_.path() + "/bin/qvfd");
    fs::permissions(root_.path() + "/bin/qvfd", fs::perms::owner_all, fs::perm_options::add);
    fs::create_directories(root_.path() + "/var/tasks");
    write_file(task_secret(), "secret of task 77\n");

    host_ = scratch_.path() + "/host";
    work_ = host_ + "/work";
    fs::create_directories(work_);
    fs::create_directories(scratch_.path() + "/data");
    write_file(scratch_.path() + "/data/vm.config", "{\"cpu\": 2}\n");
    write_file(scratch_.path() + "/data/disk.img", std::string(40000, 'd'));

    module_.options_.tmp_operation_directory = work_;
    module_.options_.archive_name = "arch1";
    module_.options_.media_server = "media one";
    module_.options_.task_id = kTaskId;
    module_.options_.resource = "vm-1";
    module_.options_.remote_host = kHostAlias;
    module_.options_.resource_list_file = work_ + "/arch1.qvfd.list";
    write_file(module_.options_.resource_list_file,
               "QVFD file list:\n   " + scratch_.path() + "/data/vm.config : vm.config\n   " +
                   scratch_.path() + "/data/disk.img : disk.img\n");
    fs::create_directories(module_.snapshot_directory_path() + "/leveldb");
  }

  void TearDown() override {
    if (sshd_pid_ > 0) {
      kill(sshd_pid_, SIGTERM);
      waitpid(sshd_pid_, nullptr, 0);
    }
  }

  std::string task_secret() const { return root_.path() + "/var/tasks//task_secret_" + kTaskId; }

  // Starts sshd in its own mount namespace, with the remote work directory
  // when `remote_work_directory`, and writes the client's configuration.
  // Returns an empty text when it runs, otherwise why not.
  std::string start_sshd(bool remote_work_directory = true) {
    if (!fs::exists("/usr/sbin/sshd")) return "no /usr/sbin/sshd";
    if (!fs::exists(kNssWrapper)) return std::string("no ") + kNssWrapper;
    const std::string ssh = scratch_.path() + "/ssh";
    home_ = scratch_.path() + "/home";
    fs::create_directories(ssh);
    fs::create_directories(home_ + "/.ssh");
    if (run("ssh-keygen -q -t ed25519 -N '' -f " + ssh + "/host_key") != 0 ||
        run("ssh-keygen -q -t ed25519 -N '' -f " + ssh + "/user_key") != 0) {
      return "ssh-keygen failed";
    }
    fs::copy_file(ssh + "/user_key.pub", ssh + "/authorized_keys");
    port_ = free_loopback_port();
    write_file(ssh + "/sshd_config", "Port " + std::to_string(port_) +
                                         "\n"
                                         "ListenAddress 127.0.0.1\n"
                                         "HostKey " +
                                         ssh +
                                         "/host_key\n"
                                         "PidFile none\n"
                                         "AuthorizedKeysFile " +
                                         ssh +
                                         "/authorized_keys\n"
                                         "PubkeyAuthentication yes\n"
                                         "PasswordAuthentication no\n"
                                         "KbdInteractiveAuthentication no\n"
                                         "PermitRootLogin prohibit-password\n"
                                         "StrictModes no\n"
                                         "UsePAM no\n"
                                         "AcceptEnv QVFD_FAKE_FAIL\n"
                                         "LogLevel FATAL\n"
                                         "Subsystem sftp /usr/lib/openssh/sftp-server\n");

    const std::string host_key = read_file(ssh + "/host_key.pub");
    write_file(ssh + "/known_hosts", "[127.0.0.1]:" + std::to_string(port_) + " " + host_key);
    write_file(home_ + "/.ssh/config",
               std::string("Host ") + kHostAlias + "\n  HostName 127.0.0.1\n  Port " +
                   std::to_string(port_) + "\n  IdentityFile " + ssh +
                   "/user_key\n  IdentitiesOnly yes\n  UserKnownHostsFile " + ssh +
                   "/known_hosts\n  GlobalKnownHostsFile /dev/null\n"
                   "  StrictHostKeyChecking yes\n  SendEnv QVFD_FAKE_FAIL\n");
    fs::permissions(home_ + "/.ssh/config", fs::perms::owner_read | fs::perms::owner_write);
    write_file(ssh + "/passwd", "root:x:0:0:root:" + home_ + ":/bin/sh\n");
    write_file(ssh + "/group", "root:x:0:\n");

    // The remote side gets fresh file systems over the work area and the
    // installation's var/, a /run of its own for sshd's privilege separation
    // directory, and an empty home for the login user (so that no start-up
    // file of this machine's shell runs with every remote command).
    const std::string script =
        "mount --make-rprivate / && mount -t tmpfs tmpfs /run && mkdir -m 755 /run/sshd && "
        "h=$(getent passwd \"$(id -un)\" | cut -d: -f6) && "
        "{ [ ! -d \"$h\" ] || mount -t tmpfs tmpfs \"$h\"; } && "
        "mount -t tmpfs tmpfs \"$1\" && mount -t tmpfs tmpfs \"$2\" && " +
        std::string(remote_work_directory ? "mkdir \"$1/work\" && " : "") +
        "exec /usr/sbin/sshd -D -e -f \"$3\"";
    const std::string var = root_.path() + "/var";
    const std::string config = ssh + "/sshd_config";
    sshd_pid_ = fork();
    if (sshd_pid_ == 0) {
      execl("/usr/bin/unshare", "unshare", "-m", "/bin/sh", "-c", script.c_str(), "sh",
            host_.c_str(), var.c_str(), config.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    for (int i = 0; i < 200; ++i) {
      if (port_accepts(port_)) return std::string();
      if (waitpid(sshd_pid_, nullptr, WNOHANG) == sshd_pid_) {
        sshd_pid_ = 0;
        return "sshd did not start in a mount namespace of its own (see its error above)";
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return "sshd did not listen within five seconds";
  }

  // A path as the remote side sees it.
  std::string remote(const std::string& path) const {
    return "/proc/" + std::to_string(sshd_pid_) + "/root" + path;
  }

  // Runs make_backup_remotely with the client's ssh configuration in force;
  // `log` receives what was written to standard output.
  bool backup(std::string& log) {
    ScopedEnv env;
    env.set("LD_PRELOAD", kNssWrapper);
    env.set("NSS_WRAPPER_PASSWD", scratch_.path() + "/ssh/passwd");
    env.set("NSS_WRAPPER_GROUP", scratch_.path() + "/ssh/group");
    testing::internal::CaptureStdout();
    const bool result = module_.make_backup_remotely();
    log = testing::internal::GetCapturedStdout();
    return result;
  }

  std::string host_;
  std::string work_;
  std::string home_;
  int port_ = 0;
  pid_t sshd_pid_ = 0;
  TestModule module_;
};

#define START_SSHD_OR_SKIP(...)                                \
  do {                                                         \
    const std::string why = start_sshd(__VA_ARGS__);           \
    if (!why.empty()) GTEST_SKIP() << "no test sshd: " << why; \
  } while (0)

TEST_F(RemoteHostTest, BackupRunsRemotelyAndBringsTheMetaFileBack) {
  START_SSHD_OR_SKIP();
  // A restriction list that exists locally is copied and removed again, even
  // when local restrictions are not asked for.
  module_.options_.restriction_list_path = root_.path() + "/restrictions";
  write_file(module_.options_.restriction_list_path, "/nothing\n");
  const std::string meta = module_.meta_filename();

  std::string log;
  ASSERT_TRUE(backup(log)) << log;
  EXPECT_TRUE(module_.backup_succeeded);

  // The meta file made by the remote qvfd is here now, and names the files.
  const std::string local_meta = read_file(meta);
  EXPECT_NE(local_meta.find("vm.config"), std::string::npos) << local_meta;
  EXPECT_NE(local_meta.find("disk.img"), std::string::npos) << local_meta;
  // The archive went to the remote side's store, not to the local one.
  EXPECT_TRUE(fs::exists(remote(root_.path() + "/var/qvfd_store")));
  EXPECT_FALSE(fs::exists(root_.path() + "/var/qvfd_store"));
  // The status lines of the remote qvfd reached standard output.
  EXPECT_NE(log.find("\nQVFD PID: "), std::string::npos) << log;
  EXPECT_NE(log.find("\nTransferred: "), std::string::npos) << log;

  // Everything copied there is gone again; the local files stay.
  for (const std::string& path :
       {task_secret(), module_.options_.resource_list_file, meta,
        module_.snapshot_directory_path() + "/restrictions", module_.snapshot_directory_path()}) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(fs::exists(remote(path)));
  }
  EXPECT_TRUE(fs::exists(remote(work_)));
  EXPECT_TRUE(fs::exists(task_secret()));
  EXPECT_TRUE(fs::exists(module_.options_.resource_list_file));
  EXPECT_EQ(log.find("Warning"), std::string::npos) << log;
  EXPECT_EQ(log.find(" -X "), std::string::npos) << log;
  for (const char* line : {"Info: Testing connection to remote host: qvtest-remote\n",
                           "Info: Creating directories on remote host: qvtest-remote\n",
                           "Info: Coping files to remote host: qvtest-remote\n",
                           "Info: Starting remote QVFD execution on remote host: qvtest-remote\n",
                           "Info: Remote QVFD execution finished successfully\n",
                           "Info: Coping resulting files from remote host: qvtest-remote\n",
                           "Info: Cleaning remote host\n"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }
}

TEST_F(RemoteHostTest, SilentHostFailsAfterTheConnectionTimeoutWithoutCleanup) {
  START_SSHD_OR_SKIP();
  // The host takes the connection and never answers: only the connection
  // test's own time-out (five seconds) ends the wait; without it the run
  // would last until the listener gives up after half a minute.
  SilentListener silent(std::chrono::seconds(30));
  std::ofstream(home_ + "/.ssh/config", std::ios::app)
      << "Host " << kSilentAlias << "\n  HostName 127.0.0.1\n  Port " << silent.port() << "\n";
  module_.options_.remote_host = kSilentAlias;
  std::string log;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(backup(log));
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(silent.accepted(), 1);
  EXPECT_GE(waited, std::chrono::seconds(4));
  EXPECT_LT(waited, std::chrono::seconds(20));
  EXPECT_NE(log.find(std::string(kPrefix) + ": the ssh unable to connect. command output: "),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("\nssh connection failed to: qvtest-silent\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("Cleaning remote host"), std::string::npos) << log;
  EXPECT_EQ(log.find("Creating directories"), std::string::npos) << log;
  EXPECT_FALSE(module_.backup_succeeded);
}

TEST_F(RemoteHostTest, MissingRemoteWorkDirectoryIsAnErrorAndNothingIsCreated) {
  START_SSHD_OR_SKIP(false);
  std::string log;
  EXPECT_FALSE(backup(log));
  EXPECT_NE(log.find(std::string("Error: ") + kPrefix + "command output: \nfolder: " + work_ +
                     " does not exist on remote host: qvtest-remote\n"),
            std::string::npos)
      << log;
  EXPECT_FALSE(fs::exists(remote(work_)));
  EXPECT_FALSE(fs::exists(remote(root_.path() + "/var/tasks")));
  EXPECT_EQ(log.find("Cleaning remote host"), std::string::npos) << log;
}

TEST_F(RemoteHostTest, FailingRemoteQvfdIsCleanedUp) {
  START_SSHD_OR_SKIP();
  ScopedEnv fail;
  fail.set("QVFD_FAKE_FAIL", "3");
  std::string log;
  EXPECT_FALSE(backup(log));
  EXPECT_FALSE(module_.backup_succeeded);
  const std::string error = std::string("Error: ") + kPrefix +
                            ": remote QVFD command /usr/bin/ssh -q -l 'root' 'qvtest-remote' '";
  EXPECT_NE(log.find(error), std::string::npos) << log;
  EXPECT_NE(log.find("\n produced an error, qvfd out: "), std::string::npos) << log;
  EXPECT_NE(log.find("Info: Cleaning remote host\n"), std::string::npos) << log;
  EXPECT_FALSE(fs::exists(module_.meta_filename()));
  for (const std::string& path : {task_secret(), module_.options_.resource_list_file,
                                  module_.meta_filename(), module_.snapshot_directory_path()}) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(fs::exists(remote(path)));
  }
  // The meta file never existed there, so the removal complains, as it should.
  EXPECT_NE(log.find("Warning: bool QvModuleUniversal::cleanup_remote_host(const string&): "
                     "the following command produced an error: /usr/bin/ssh -q -l 'root' "
                     "'qvtest-remote' 'rm "),
            std::string::npos)
      << log;
}

TEST_F(RemoteHostTest, UnsupportedRequestsAreRefusedBeforeAnySsh) {
  const struct {
    const char* name;
    void (*set)(TestModule&);
    const char* message;
  } cases[] = {
      {"autonomous", [](TestModule& m) { m.options_.autonomous = true; },
       ": Autonomous mode is not supported for remote backup qvfd mode\n"},
      {"signature", [](TestModule& m) { m.options_.dgst = true; },
       ": Digital signature is not supported for remote backup qvfd mode\n"},
      {"encryption", [](TestModule& m) { m.options_.crypto = "kuznyechik"; },
       ": Encrytping signature is not supported for remote backup qvfd mode\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // No sshd runs and the host name does not resolve: the refusal must come
    // before ssh is tried at all.
    module_.options_.remote_host = "no-such-host.invalid";
    module_.options_.autonomous = false;
    module_.options_.dgst = false;
    module_.options_.crypto = "nocrypt";
    c.set(module_);
    std::string log;
    EXPECT_FALSE(backup(log));
    EXPECT_NE(log.find(std::string("Error: ") + kPrefix + c.message), std::string::npos) << log;
    EXPECT_EQ(log.find("Testing connection"), std::string::npos) << log;
  }
}

}  // namespace
