/*
 * Runs the module's disk restore steps on real temporary directories and against a scripted HTTP
 * platform, then checks results, log lines, remaining files and sent requests. Placement moves an
 * image from the restore directory to the shared directory, first under an intermediate name of
 * this run and then under its export name. The restore tests start a platform task and poll it on
 * a simulated clock. Both rely on local_disk_files, the list that clean_up_after_deployment()
 * works through, sparing an image that the platform may still read. The last tests cover attaching
 * disks, reading a configuration and creating a disk.
 */
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "didaror_urorad/curlapi/curl_api.h"
#include "didaror_urorad/module_didaror_urorad.h"
#include "tests/unit/didaror_urorad/curl_api_helpers.h"
#include "tests/unit/didaror_urorad/scripted_platform_helpers.h"

namespace fs = std::filesystem;

namespace {

// The module with the state that these steps read and write reachable.
class RestoreModule : public QvModuleDidarorUrorad {
 public:
  // The sleeps move the module's clock on; no real time passes.
  RestoreModule() : QvModuleDidarorUrorad(QvModuleOptions()) {
    // The clock and the sleeper share `now`: 30 sleeps of 2 s make the module see 60 s go by. Both
    // lambdas capture `this`, so a copied or moved object would go on using the first one's clock.
    set_clock([this] { return now; });
    set_sleeper([this](std::chrono::seconds s) {
      sleeps.push_back(s);
      now += s;
    });
  }
  // An hour past the clock's epoch, so the current time differs from a default-constructed time
  // point.
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  using QvModuleDidarorUrorad::conf;
  using QvModuleDidarorUrorad::local_disk_files;
  using QvModuleDidarorUrorad::options_;
  using QvModuleDidarorUrorad::set_platform_task;
  // One entry for each sleep in call order, those of the clean-up included; a test that counts the
  // sleeps of one step has to do so before it calls the next.
  std::vector<std::chrono::seconds> sleeps;
};

// A file that can't be opened gives an empty string, the same as an empty file. Comparing with
// non-empty content therefore also proves that the file is there.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Replaces an existing file. The unnamed stream is destroyed at the end of the statement, so the
// content is flushed and the file closed before the module looks at it.
void write_file(const fs::path& p, const std::string& content) {
  std::ofstream(p, std::ios::binary) << content;
}

// Expected log lines contain the whole signature of the logging method as text. Changing a
// parameter type of the method means changing this string too.
const std::string kMoveSig =
    "int QvModuleDidarorUrorad::move_backuped_disk_to_local_backup_path(boost::json::object&, "
    "int64_t, int64_t, int64_t, std::string&)";
// Also serves to pick the lines of restore_disk() out of a log to which the clean-up has written
// as well.
const std::string kRestoreSig =
    "int QvModuleDidarorUrorad::restore_disk(const std::shared_ptr<CurlAPI>&, int64_t, int64_t, "
    "const string&)";

// The last `n` lines of `log` (all of them when there are fewer).
std::vector<std::string> last_lines(const curlapi_test::LogCapture& log, std::size_t n) {
  // The minimum keeps the first iterator inside the vector: with n = 3 and two lines it is end() -
  // 2, which is the beginning. Callers that index the result must check its size first.
  const std::vector<std::string> lines = log.lines();
  return {lines.end() - static_cast<std::ptrdiff_t>(std::min(n, lines.size())), lines.end()};
}

// Names of the entries of `dir`, sorted.
std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  // A directory iterator gives no order, so the names are sorted to make the comparisons
  // repeatable.
  std::sort(names.begin(), names.end());
  return names;
}

fs::path fresh_dir(const fs::path& base, const std::string& name) {
  // The process id keeps test runs that overlap apart. A directory left by an earlier process with
  // the same id is deleted first, so the caller gets an empty one.
  fs::path dir = base / ("disk_restore_test_" + std::to_string(::getpid()) + "_" + name);
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// ---- Placement ----------------------------------------------------------

class PlacementTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // With the test's name in both paths, no two tests of the fixture share a directory.
    const std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    restore_dir_ = fresh_dir(fs::temp_directory_path(), test + "_rest");
    shared_dir_ = fresh_dir(fs::temp_directory_path(), test + "_shared");
    module_.options_.tmp_operation_directory = restore_dir_.string();
    module_.conf.local_backup_path = shared_dir_.string();
    // Backup date and time by old disk id. Only 7 is well formed; 8 lacks the time, 9 has a number
    // as its date, and 10 to 12 have text of the wrong shape. The raw string leaves \n and \r to
    // the JSON parser, which turns them into control characters: the time of 11 is "0315", a
    // carriage return and "00", seven characters.
    times_ = boost::json::parse(
                 R"({"7":{"date":"20260105","time":"031500"},"8":{"date":"20260105"},)"
                 R"("9":{"date":20260105,"time":"031500"},)"
                 R"("10":{"date":"20260105\n[2026-01-05 03:15:00] Info: forged","time":"031500"},)"
                 R"("11":{"date":"20260105","time":"0315\r00"},"12":{"date":"2026015","time":"031500"}})")
                 .as_object();
  }
  void TearDown() override {
    fs::remove_all(restore_dir_);
    fs::remove_all(shared_dir_);
  }

  // True for a name of this run for disk `id`: the shared directory, "/",
  // the id, "." and six more characters.
  bool is_run_name(const std::string& path, std::int64_t id) const {
    // For disk 7 in /tmp/s the stem is "/tmp/s/7.", so "/tmp/s/7.a1B2c3" passes and "/tmp/s/7"
    // doesn't. The six characters themselves are not checked, which lets the bare pattern
    // "7.XXXXXX" pass too; the test of failed moves uses that.
    const std::string stem = shared_dir_.string() + "/" + std::to_string(id) + ".";
    return path.size() == stem.size() + 6 && path.rfind(stem, 0) == 0;
  }

  RestoreModule module_;
  fs::path restore_dir_, shared_dir_;
  boost::json::object times_;
};

// The old id 7 selects the source file and the date entry, while the new name is made with the
// receiving disk's id 205. Finding a single entry in the shared directory shows that the
// intermediate name is gone, and the list must hold the final path for the clean-up.
TEST_F(PlacementTest, PlacesTheImageUnderTheExportNameOfTheReceivingDisk) {
  write_file(restore_dir_ / "7", "image of disk 7");
  std::string name;
  ASSERT_EQ(module_.move_backuped_disk_to_local_backup_path(times_, 100, 7, 205, name), 0);
  EXPECT_EQ(name, "backup-100-205-20260105-031500.qcow2");
  EXPECT_EQ(read_file(shared_dir_ / name), "image of disk 7");
  EXPECT_FALSE(fs::exists(restore_dir_ / "7"));
  EXPECT_EQ(entries(shared_dir_), std::vector<std::string>{name});
  EXPECT_EQ(module_.local_disk_files,
            std::vector<std::string>{shared_dir_.string() + "/" + name});
}

TEST_F(PlacementTest, RejectedEntriesMoveNothingAndListNothing) {
  struct Case {
    const char* what;
    std::int64_t old_id;
    const char* error = nullptr;  // the Error line after the signature, when checked
  };
  const Case cases[] = {
      {"no entry for the disk", 6},
      {"date without time", 8},
      {"date as a number", 9},
      // A date or time of another shape names nothing and is not logged.
      {"date with a line feed", 10,
       ": can't name the image of the disk: 10 after its backup date and time: the date is not 8 "
       "decimal digits\n"},
      {"time with a carriage return", 11,
       ": can't name the image of the disk: 11 after its backup date and time: the time is not 6 "
       "decimal digits\n"},
      {"date of seven digits", 12,
       ": can't name the image of the disk: 12 after its backup date and time: the date is not 8 "
       "decimal digits\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path image = restore_dir_ / std::to_string(c.old_id);
    // The image exists in each case, so the result 1 comes from the entry in times_ and not from a
    // missing source.
    write_file(image, "image");
    // A marker shows that a rejected call leaves the output alone; an empty start value couldn't
    // be told from a cleared one.
    std::string name = "untouched";
    curlapi_test::LogCapture log;
    EXPECT_EQ(module_.move_backuped_disk_to_local_backup_path(times_, 100, c.old_id, 205, name), 1);
    if (c.error != nullptr) {
      // Compares the whole log and not just its end, so a second line produced by the line feed in
      // the date of disk 10 would fail the test.
      EXPECT_EQ(log.lines(), std::vector<std::string>{"Error: " + kMoveSig + c.error});
    }
    EXPECT_EQ(name, "untouched");
    EXPECT_TRUE(fs::exists(image));
    EXPECT_TRUE(fs::is_empty(shared_dir_));
    EXPECT_TRUE(module_.local_disk_files.empty());
  }
}

TEST_F(PlacementTest, TrailingSlashOfTheSharedPathIsKeptInThePaths) {
  // The setting, "/" and the name are joined unchanged, which gives two slashes here. The system
  // finds the same file, but a string comparison with a tidied path would fail, so the list is
  // expected to hold exactly this spelling.
  module_.conf.local_backup_path = shared_dir_.string() + "/";
  write_file(restore_dir_ / "7", "image");
  std::string name;
  ASSERT_EQ(module_.move_backuped_disk_to_local_backup_path(times_, 100, 7, 205, name), 0);
  EXPECT_EQ(module_.local_disk_files,
            std::vector<std::string>{shared_dir_.string() + "//" + name});
}

TEST_F(PlacementTest, FileAtTheFinalNameIsNeitherReplacedNorRemoved) {
  // Another run put its image there (a restore into the original VM, or an
  // incremental backup's export on its base name).
  const std::string name = "backup-100-205-20260105-031500.qcow2";
  write_file(shared_dir_ / name, "another run's image");
  write_file(restore_dir_ / "7", "image");
  curlapi_test::LogCapture log;
  std::string out;
  // The first of the two moves succeeds and the second meets the taken name. The call then fails
  // with the image at the intermediate name, not back in the restore directory.
  EXPECT_EQ(module_.move_backuped_disk_to_local_backup_path(times_, 100, 7, 205, out), 1);
  EXPECT_EQ(read_file(shared_dir_ / name), "another run's image");
  // Only this run's name is listed: the image waits there for the clean-up.
  ASSERT_EQ(module_.local_disk_files.size(), 1u);
  const std::string intermediate = module_.local_disk_files[0];
  EXPECT_TRUE(is_run_name(intermediate, 7));
  EXPECT_EQ(read_file(intermediate), "image");
  // A failed move ends the log with three lines: the move, the command and the command's output,
  // which holds the reason.
  const std::vector<std::string> lines = last_lines(log, 3);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "Error: " + kMoveSig + ": can't rename " + intermediate + " onto " +
                          (shared_dir_ / name).string() + "\n");
  EXPECT_NE(lines[2].find("File exists"), std::string::npos) << lines[2];

  // The clean-up goes by the list, where the other run's path never appeared, so just the
  // intermediate file disappears.
  module_.clean_up_after_deployment();
  EXPECT_EQ(entries(shared_dir_), std::vector<std::string>{name});
  EXPECT_EQ(read_file(shared_dir_ / name), "another run's image");
}

TEST_F(PlacementTest, NamesThisRunDidNotMakeAreNeverTouched) {
  // Another restore of the same VM's backup places disk 7 at the same time;
  // its file under the disk's bare id stands in the shared directory.
  struct Case {
    const char* what;
    bool image_present;
    int result;
  };
  // The second case has no source image, so the call stops at its first move. Success and failure
  // must both leave the bare name "7" alone.
  const Case cases[] = {
      {"placement succeeds", true, 0},
      {"first move fails", false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(shared_dir_);
    fs::create_directories(shared_dir_);
    write_file(shared_dir_ / "7", "another run's image");
    // Nothing needs removing for the second case: the successful placement before it has already
    // moved the image out of the restore directory.
    if (c.image_present) write_file(restore_dir_ / "7", "image");
    std::string name;
    EXPECT_EQ(module_.move_backuped_disk_to_local_backup_path(times_, 100, 7, 205, name), c.result);
    // Counts one exact path instead of expecting an empty list, because the module may list names
    // of its own at this point.
    EXPECT_EQ(std::count(module_.local_disk_files.begin(), module_.local_disk_files.end(),
                         (shared_dir_ / "7").string()),
              0);
    module_.clean_up_after_deployment();
    EXPECT_EQ(entries(shared_dir_), std::vector<std::string>{"7"});
    EXPECT_EQ(read_file(shared_dir_ / "7"), "another run's image");
  }
}

TEST_F(PlacementTest, FailedMoveLogsTheMoveTheCommandAndTheReason) {
  const std::string name = "backup-100-205-20260105-031500.qcow2";
  const fs::path source = restore_dir_ / "7";
  const fs::path target = shared_dir_ / name;
  struct Case {
    const char* what;
    bool image_present;
    bool shared_dir_present;
    bool target_taken;
    const char* verb;
    const char* reason;
  };
  // The first two cases fail on the way to the intermediate name, the third on the way from there
  // to the final name. That decides the verb as well as the two paths expected in the log.
  const Case cases[] = {
      {"image missing from the restore directory", false, true, false, "can't move",
       "No such file or directory"},
      {"shared directory missing", true, false, false, "can't move", "No such file or directory"},
      {"final name taken", true, true, true, "can't rename", "File exists"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(shared_dir_);
    if (c.shared_dir_present) fs::create_directories(shared_dir_);
    // A failed first move leaves its image behind, so the source is removed to let each case
    // decide alone whether there is one.
    fs::remove(source);
    if (c.image_present) write_file(source, "image");
    if (c.target_taken) write_file(target, "taken");
    curlapi_test::LogCapture log;
    std::string out;
    EXPECT_EQ(module_.move_backuped_disk_to_local_backup_path(times_, 100, 7, 205, out), 1);
    // The intermediate name is this run's, listed while it exists; without a
    // shared directory none was made and the lines show its pattern.
    const std::string intermediate = module_.local_disk_files.empty()
                                         ? (shared_dir_ / "7.XXXXXX").string()
                                         : module_.local_disk_files.at(0);
    // One path is listed even when the image is missing, because the intermediate file is made
    // before the move is tried. Without the shared directory it can't be made and the list stays
    // empty.
    EXPECT_EQ(module_.local_disk_files.size(), c.shared_dir_present ? 1u : 0u);
    EXPECT_TRUE(is_run_name(intermediate, 7)) << intermediate;
    // A taken target means that the first move went through, so the failing one starts at the
    // intermediate name.
    const std::string from = c.target_taken ? intermediate : source.string();
    const std::string onto = c.target_taken ? target.string() : intermediate;
    const std::vector<std::string> lines = last_lines(log, 3);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "Error: " + kMoveSig + ": " + c.verb + " " + from + " onto " + onto + "\n");
    EXPECT_EQ(lines[1], "Error: Command was: mv " + from + " " + onto + "\n");
    EXPECT_EQ(lines[2].rfind("Error: Command output: ", 0), 0u) << lines[2];
    EXPECT_NE(lines[2].find(c.reason), std::string::npos) << lines[2];
    // Empties the list, as the next case takes its first element for its own intermediate name.
    module_.clean_up_after_deployment();
  }
}

TEST_F(PlacementTest, CopyLeftAtTheIntermediateNameByAFailedFirstMoveIsListedForTheCleanUp) {
  // An open descriptor's entry under /proc/self/fdinfo is a regular file that
  // lies on another file system than the shared directory and cannot be
  // removed, not even by root: the copy reaches the intermediate name, then
  // the move fails.
  write_file(restore_dir_ / "image", "image");
  const int fd = ::open((restore_dir_ / "image").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // Changes the module's setting only. restore_dir_ still names the temporary directory, so
  // TearDown() doesn't try to delete anything under /proc.
  module_.options_.tmp_operation_directory = "/proc/self/fdinfo";
  // The descriptor number serves as the old disk id, since entries in fdinfo are named by
  // descriptor. It needs a valid date entry of its own, or the call would be rejected before any
  // move.
  times_[std::to_string(fd)] = times_.at("7");
  std::string name;
  const int result = module_.move_backuped_disk_to_local_backup_path(times_, 100, fd, 205, name);
  // Read while the descriptor is open, because its entry disappears on close. The checks come
  // after the close, so a failing assertion can't leave the descriptor open.
  const std::string info = read_file("/proc/self/fdinfo/" + std::to_string(fd));
  ::close(fd);
  EXPECT_EQ(result, 1);
  ASSERT_EQ(module_.local_disk_files.size(), 1u);
  const std::string intermediate = module_.local_disk_files[0];
  EXPECT_TRUE(is_run_name(intermediate, fd)) << intermediate;
  EXPECT_EQ(read_file(intermediate), info);
  module_.clean_up_after_deployment();
  EXPECT_TRUE(fs::is_empty(shared_dir_));
  EXPECT_TRUE(module_.local_disk_files.empty());
}

TEST_F(PlacementTest, ImageThatIsNoRegularFileIsNeitherReadNorPlaced) {
  // What stands in the restore directory under the disk's id came with the
  // backup. Only a regular file is moved: a link to a file of the host (the
  // installation's key) is not followed, and a FIFO is refused without
  // waiting for a writer. Both on the shared directory's file system (a
  // rename) and across file systems (a copy).
  const fs::path host_file = restore_dir_.parent_path() / (restore_dir_.filename().string() + "_key");
  write_file(host_file, "the installation's master key");
  struct Case {
    const char* what;
    const char* kind;
    // A plain function pointer, so the lambdas in the table can't capture; whatever they need has
    // to come in through the two parameters.
    void (*make)(const fs::path& image, const fs::path& host_file);
  };
  const Case cases[] = {
      {"link to a host file", "a symbolic link",
       [](const fs::path& image, const fs::path& host) { fs::create_symlink(host, image); }},
      {"link to a missing file", "a symbolic link",
       [](const fs::path& image, const fs::path&) { fs::create_symlink("/nonexistent", image); }},
      {"FIFO", "a FIFO",
       [](const fs::path& image, const fs::path&) { ASSERT_EQ(::mkfifo(image.c_str(), 0600), 0); }},
      {"directory", "a directory",
       [](const fs::path& image, const fs::path&) { fs::create_directory(image); }},
  };
  std::vector<fs::path> shared_dirs{shared_dir_};
  struct stat a {}, b {};
  // Different device numbers mean different file systems, between which a rename is impossible.
  // Where /dev/shm is missing or on the same device, the test covers the rename route alone.
  const bool other_fs = ::stat(restore_dir_.c_str(), &a) == 0 && ::stat("/dev/shm", &b) == 0 &&
                        a.st_dev != b.st_dev;
  if (other_fs) shared_dirs.push_back(fresh_dir("/dev/shm", "not_regular"));
  for (const fs::path& shared : shared_dirs) {
    module_.conf.local_backup_path = shared.string();
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + " into " + shared.string());
      const fs::path image = restore_dir_ / "7";
      // Clears the entry left by the previous case, which may be a directory. For a symbolic link
      // remove_all() deletes the link and not the file it points to.
      fs::remove_all(image);
      c.make(image, host_file);
      curlapi_test::LogCapture log;
      std::string name;
      EXPECT_EQ(module_.move_backuped_disk_to_local_backup_path(times_, 100, 7, 205, name), 1);
      const std::vector<std::string> lines = last_lines(log, 3);
      ASSERT_EQ(lines.size(), 3u);
      // Only the beginning is compared, as the intermediate name after "onto" differs from call to
      // call.
      EXPECT_EQ(lines[0].rfind("Error: " + kMoveSig + ": can't move " + image.string() + " onto ", 0),
                0u)
          << lines[0];
      EXPECT_NE(lines[2].find("not a regular file: " + image.string() + " is " + c.kind),
                std::string::npos)
          << lines[2];
      // Nothing went anywhere: the entry stays, the host file is as it was,
      // and the clean-up leaves the shared directory empty.
      EXPECT_TRUE(fs::exists(fs::symlink_status(image)));
      EXPECT_EQ(read_file(host_file), "the installation's master key");
      module_.clean_up_after_deployment();
      // The streamed part is evaluated only when the check fails. The directory then has an entry,
      // so front() isn't called on an empty vector.
      EXPECT_TRUE(fs::is_empty(shared)) << entries(shared).front();
    }
  }
  // The last element is the /dev/shm directory only when one was added; otherwise it is
  // shared_dir_, which TearDown() removes.
  if (other_fs) fs::remove_all(shared_dirs.back());
  fs::remove(host_file);
}

TEST_F(PlacementTest, AcrossFileSystemsTheImageIsCopiedThenRemoved) {
  struct stat a {}, b {};
  if (::stat(restore_dir_.c_str(), &a) != 0 || ::stat("/dev/shm", &b) != 0 || a.st_dev == b.st_dev)
    GTEST_SKIP() << "no second file system at /dev/shm";
  const fs::path other = fresh_dir("/dev/shm", "cross_fs");
  module_.conf.local_backup_path = other.string();
  // 2 MiB plus 5 bytes makes 2097157, so a copy in blocks of 4096 bytes, for example, takes 512
  // full blocks and a last one of 5 bytes. A loop that drops or pads the short block would change
  // the content.
  const std::string content(2 * 1024 * 1024 + 5, 'Q');
  write_file(restore_dir_ / "7", content);
  std::string name;
  const int result = module_.move_backuped_disk_to_local_backup_path(times_, 100, 7, 205, name);
  const std::string placed = read_file(other / name);
  const auto entries = std::distance(fs::directory_iterator(other), fs::directory_iterator());
  // TearDown() doesn't know this directory, and a failing ASSERT_EQ leaves the test at once. Hence
  // the content and the entry count are taken first and the directory is removed before the
  // checks.
  fs::remove_all(other);
  ASSERT_EQ(result, 0);
  EXPECT_EQ(placed, content);
  // A count of one shows that no intermediate file is left beside the placed image.
  EXPECT_EQ(entries, 1);
  EXPECT_FALSE(fs::exists(restore_dir_ / "7"));
}

// ---- Restore poll -------------------------------------------------------

std::shared_ptr<CurlAPI> client_for(const qv_test::ScriptedPlatform& platform, de_conf& conf) {
  // Writes into the caller's configuration, which in these tests is the module's own. The module
  // and the client thus both address the scripted platform, for logins too.
  conf.url = platform.url();
  conf.login_url = platform.url();
  conf.timeout = 10;
  auto api = std::make_shared<CurlAPI>(conf);
  // Tests take requests[0] for the call under test, which holds only while no login request comes
  // before it.
  api->SetToken("unit-test-token");
  return api;
}

const char* const kPending = R"({"completed":false,"status":"PROCESSING","error":""})";

TEST(RestoreDiskTest, PollsEveryTwoSecondsUntilTheTaskEndsOrTheTimeOut) {
  struct Case {
    const char* what;
    int timeout_minutes;
    std::vector<qv_test::ScriptedAnswer> task_answers;
    int result;
    int polls;
    std::size_t sleeps;
    // The method's last log line after its signature ("" for none); where the
    // text comes from the JSON library, its beginning.
    std::string line;
    // The platform may still read the image: the clean-up keeps it.
    bool image_kept = false;
    // The answer that starts the task: its id, quoted or not.
    std::string restore_answer = "\"task-42\"";
  };
  const std::string ok = R"({"completed":true,"status":"OK","error":""})";
  const std::string failed = R"({"completed":true,"status":"ERROR","error":"disk busy"})";
  // The last scripted answer repeats, so one pending answer is enough for 30 polls. The method
  // polls first and sleeps only after an unfinished answer: success on the fourth poll needs three
  // sleeps. With a limit of one minute it polls at 0, 2, and so on up to 58 s; the 30th sleep
  // brings the clock to 60 s and there is no further poll.
  const Case cases[] = {
      {"completes on the fourth poll", 5, {{200, kPending}, {200, kPending}, {200, kPending}, {200, ok}}, 0, 4, 3, ""},
      {"completes with any status but ERROR", 5, {{200, R"({"completed":true,"status":"DONE","error":""})"}}, 0, 1, 0, ""},
      {"ends with ERROR", 5, {{200, kPending}, {200, failed}}, 1, 2, 1,
       ": failed to restore disk: 205 with error: disk busy\n"},
      {"ends with ERROR, the error naming a token", 5,
       {{200, R"({"completed":true,"status":"ERROR","error":"denied for id_token tk-5e1f0a"})"}}, 1, 1, 0,
       ": failed to restore disk: 205 with error: " + curlapi_test::not_shown("denied for id_token tk-5e1f0a") +
           "\n"},
      {"never completes: time-out after 60 s of sleeps", 1, {{200, kPending}}, 1, 30, 30,
       ": time to restore disk exceeded\n", true},
      {"an answer of the wrong shape", 5, {{200, "[]"}}, 1, 1, 0, ": exception: ", true},
      {"completed not a boolean", 5, {{200, R"({"completed":"yes"})"}}, 1, 1, 0, ": exception: ", true},
      {"status request failing", 5, {{500, "boom"}}, 1, 1, 0, ": exception: ", true},
      {"status request failing once: the clean-up sees the task end", 5, {{500, "boom"}, {200, ok}},
       1, 1, 0, ": exception: ", false},
      {"an id without quotes, still running at the clean-up", 1, {{200, kPending}}, 1, 30, 30,
       ": time to restore disk exceeded\n", true, "task-42"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    curlapi_test::LogCapture log;
    qv_test::ScriptedPlatform platform;
    platform.script("/backup/restoreDiskFromBackup", {{200, c.restore_answer}});
    platform.script("/tasks/get", c.task_answers);
    RestoreModule module;
    module.conf.hypervisor_backup_path = "/srv/didaror/backups";
    module.conf.restore_disk_timeout = c.timeout_minutes;
    const fs::path shared = fresh_dir(fs::temp_directory_path(), "restore_poll_shared");
    module.conf.local_backup_path = shared.string();
    const fs::path image = shared / "backup-100-205-20260105-031500.qcow2";
    write_file(image, "qcow2");
    // Listed by hand in place of a preceding placement, so that the clean-up has this image to
    // remove or to keep.
    module.local_disk_files = {image.string()};
    auto api = client_for(platform, module.conf);

    // clean_up_after_deployment() is handed no client, so a login answer stands ready in case it
    // asks for a token.
    platform.script("/v1/oauth/access_token", {{200, R"({"access_token":"clean-up-token"})"}});

    EXPECT_EQ(module.restore_disk(api, 100, 205, "backup-100-205-20260105-031500.qcow2"), c.result);
    // Polls and sleeps are counted before the clean-up runs, because it may query the same path
    // and use the same sleeper. With the answers 500 and then success, restore_disk() makes one
    // poll and gives up; the clean-up makes the next, sees the task end and removes the image.
    EXPECT_EQ(platform.count("/tasks/get"), c.polls);
    EXPECT_EQ(module.sleeps.size(), c.sleeps);
    for (auto s : module.sleeps) EXPECT_EQ(s, std::chrono::seconds(2));
    // The clean-up awaits a task whose end was not seen, at most 20 s.
    const auto before_clean_up = module.now;
    module.clean_up_after_deployment();
    // Measured on the simulated clock, which only the sleeper moves.
    EXPECT_LE(module.now - before_clean_up, std::chrono::seconds(20));
    EXPECT_EQ(fs::exists(image), c.image_kept);
    // A kept image leaves the list as well, so it isn't there for a later clean-up to delete.
    EXPECT_TRUE(module.local_disk_files.empty());
    const std::string kept_line = "Error: void QvModuleDidarorUrorad::clean_up_after_deployment(): "
                                  "the image " + image.string() + " stays in place: the restore "
                                  "task task-42 has not ended and may still read it\n";
    const std::vector<std::string> lines = log.lines();
    // The line must appear once for a kept image and not at all for a removed one, so a log can't
    // claim that a deleted image is still in place.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), kept_line), c.image_kept ? 1 : 0);
    fs::remove_all(shared);
    std::vector<std::string> own;
    // The clean-up has logged too, so only lines with the signature of restore_disk() are
    // compared.
    for (const std::string& line : log.lines())
      if (line.find(kRestoreSig) != std::string::npos) own.push_back(line);
    if (c.line.empty()) {
      EXPECT_EQ(own, std::vector<std::string>{});
    } else {
      ASSERT_EQ(own.size(), 1u);
      // Compares the beginning only, since the text after "exception: " comes from a library and
      // may differ between its versions.
      EXPECT_EQ(own[0].rfind("Error: " + kRestoreSig + c.line, 0), 0u) << own[0];
    }

    const auto requests = platform.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(qv_test::form_value(requests[0].body, "computeId"), "100");
    EXPECT_EQ(qv_test::form_value(requests[0].body, "diskId"), "205");
    EXPECT_EQ(qv_test::form_value(requests[0].body, "backupPath"), "/srv/didaror/backups");
    EXPECT_EQ(qv_test::form_value(requests[0].body, "backupFile"),
              "backup-100-205-20260105-031500.qcow2");
    EXPECT_EQ(qv_test::form_value(requests[0].body, "async"), "1");
    if (requests.size() > 1) {
      // The second request is the first poll. It must carry the bare id whether the start answer
      // was "task-42" with quotes or without them.
      EXPECT_EQ(qv_test::form_value(requests[1].body, "auditId"), "task-42");
    }
  }
}

TEST(RestoreDiskTest, TaskIsRecordedWithinTheHoldOfItsRequest) {
  // The task and the answer of its request are one step for a shutdown: a
  // shutdown signal that comes once the task is recorded waits for the
  // answer, so that the clean-up never takes a task with an answer on the
  // way for one whose request went unanswered.
  class Recording : public RestoreModule {
   public:
    // restore_disk() records its task through this virtual method, so the override sees the
    // thread's signal mask at that very moment.
    void set_platform_task(task_in_progress task) override {
      RestoreModule::set_platform_task(std::move(task));
      sigset_t now;
      // With a null set the call changes nothing and only returns the current mask.
      pthread_sigmask(SIG_BLOCK, nullptr, &now);
      held_off.push_back(sigismember(&now, SIGINT) == 1 && sigismember(&now, SIGTERM) == 1);
    }
    std::vector<bool> held_off;
  };
  qv_test::ScriptedPlatform platform;
  platform.script("/backup/restoreDiskFromBackup", {{200, "\"task-7\""}});
  platform.script("/tasks/get", {{200, R"({"completed":true,"status":"OK","error":""})"}});
  Recording module;
  module.conf.hypervisor_backup_path = "/srv/didaror/backups";
  auto api = client_for(platform, module.conf);
  curlapi_test::LogCapture log;
  EXPECT_EQ(module.restore_disk(api, 100, 205, "f.qcow2"), 0);
  // A single true means one recording, made while both signals were blocked.
  EXPECT_EQ(module.held_off, std::vector<bool>{true});
  sigset_t after;
  pthread_sigmask(SIG_BLOCK, nullptr, &after);
  // The hold must end with the request; a mask left in place would keep this thread from ever
  // receiving SIGTERM.
  EXPECT_EQ(sigismember(&after, SIGTERM), 0);
}

TEST(RestoreDiskTest, OnlyARefusedRestoreRequestFreesItsImage) {
  // A refusal started nothing: the clean-up removes the image. Any other
  // answer without a task id may follow a task that the platform started and
  // that reads the image: it stays, named. The request is never repeated and
  // no task is polled.
  struct Case {
    qv_test::ScriptedAnswer answer;
    bool refused;
  };
  // Only the 400 and 404 answers count as refusals. A 500 or 502 may come after the task has
  // started, and a 200 with an empty body confirms neither a task nor a refusal, so those images
  // stay.
  const Case cases[] = {
      {{400, "no such file"}, true},
      {{404, "no such disk"}, true},
      {{500, "internal error"}, false},
      {{502, "<html>Bad Gateway</html>"}, false},
      {{200, ""}, false},
  };
  const fs::path shared = fresh_dir(fs::temp_directory_path(), "restore_request_shared");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer.status);
    qv_test::ScriptedPlatform platform;
    platform.script("/backup/restoreDiskFromBackup", {c.answer});
    RestoreModule module;
    module.conf.hypervisor_backup_path = "/srv/didaror/backups";
    module.conf.local_backup_path = shared.string();
    const fs::path image = shared / "f.qcow2";
    write_file(image, "qcow2");
    module.local_disk_files = {image.string()};
    auto api = client_for(platform, module.conf);
    curlapi_test::LogCapture log;
    EXPECT_EQ(module.restore_disk(api, 100, 205, "f.qcow2"), 1);
    EXPECT_EQ(last_lines(log, 1),
              std::vector<std::string>{"Error: " + kRestoreSig +
                                       ": failed to restore disk with diskID: 205, backup path: "
                                       "/srv/didaror/backups, backup file: f.qcow2\n"});
    module.clean_up_after_deployment();
    // The file and the log must agree: an image that stays is named in a line, and one that is
    // removed gets no such line.
    EXPECT_EQ(fs::exists(image), !c.refused);
    const std::vector<std::string> lines = log.lines();
    EXPECT_EQ(std::any_of(lines.begin(), lines.end(),
                          [&](const std::string& line) {
                            return line.find(image.string() + " stays in place") != std::string::npos;
                          }),
              !c.refused);
    EXPECT_EQ(platform.count("/backup/restoreDiskFromBackup"), 1);
    EXPECT_EQ(platform.count("/tasks/get"), 0);
    EXPECT_TRUE(module.sleeps.empty());
    // A kept image would otherwise remain for the next case. Removing a file that is already gone
    // is no error.
    fs::remove(image);
  }
  fs::remove_all(shared);
}

TEST(RestoreDiskTest, ImageWhoseRestoreRequestGotNoAnswerStaysInPlace) {
  // The platform may have taken the restore on: the image counts as in use.
  RestoreModule module;
  const fs::path shared = fresh_dir(fs::temp_directory_path(), "unanswered_shared");
  module.conf.local_backup_path = shared.string();
  const fs::path image = shared / "backup-100-205-20260105-031500.qcow2";
  const fs::path other = shared / "backup-100-206-20260105-031500.qcow2";
  write_file(image, "qcow2");
  write_file(other, "qcow2");
  // Both files are listed, but the task names just one of them. The clean-up has to match each
  // path with the task's file instead of keeping or deleting the whole list.
  module.local_disk_files = {other.string(), image.string()};
  QvModuleDidarorUrorad::task_in_progress restoring;
  restoring.what = QvModuleDidarorUrorad::task_in_progress::kind::disk_restore;
  // Only the kind and the file are set. Without a task id the record describes a request whose
  // answer never came, so there is no task to ask about and the test needs no scripted platform.
  restoring.file = image.string();
  module.set_platform_task(restoring);
  curlapi_test::LogCapture log;
  module.clean_up_after_deployment();
  EXPECT_TRUE(fs::exists(image));
  EXPECT_FALSE(fs::exists(other));
  EXPECT_EQ(last_lines(log, 1),
            std::vector<std::string>{"Error: void QvModuleDidarorUrorad::clean_up_after_deployment(): "
                                     "the image " + image.string() + " stays in place: the request "
                                     "to restore a disk from it was answered with neither a task "
                                     "nor a refusal, and the platform may read it\n"});
  fs::remove_all(shared);
}

// ---- Attaching and reading configurations ------------------------------

TEST(AttachAllDisksTest, StopsAtTheFirstFailure) {
  struct Case {
    const char* what;
    std::vector<qv_test::ScriptedAnswer> attach;
    std::vector<qv_test::ScriptedAnswer> info;
    int result;
    int attaches;
  };
  // The attach counts show the order: a disk is attached, then its information is read, then the
  // next one follows. A refusal at the second disk leaves the third untried, giving 2, and missing
  // information after the first attach ends the run at 1.
  const Case cases[] = {
      {"all attached", {{200, "true"}}, {{200, R"({"devicename":"vdb"})"}}, 0, 3},
      {"second attach refused", {{200, "true"}, {200, "false"}}, {{200, R"({"devicename":"vdb"})"}}, 12, 2},
      {"disk information without devicename", {{200, "true"}}, {{200, R"({"id":1})"}}, 12, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    qv_test::ScriptedPlatform platform;
    platform.script("/compute/diskAttach", c.attach);
    platform.script("/disks/get", c.info);
    RestoreModule module;
    auto api = client_for(platform, module.conf);
    std::vector<replaceable_disk_info> disks(3);
    for (int i = 0; i < 3; ++i) disks[i].new_disk_id = 900 + i;
    EXPECT_EQ(module.attach_all_disks(api, 100, disks), c.result);
    EXPECT_EQ(platform.count("/compute/diskAttach"), c.attaches);
  }
  qv_test::ScriptedPlatform idle;
  RestoreModule module;
  // An empty list counts as success and sends nothing to the platform.
  EXPECT_EQ(module.attach_all_disks(client_for(idle, module.conf), 100, {}), 0);
  EXPECT_TRUE(idle.requests().empty());
}

TEST(VmConfigTest, OnlyAnObjectCounts) {
  struct Case {
    const char* what;
    qv_test::ScriptedAnswer answer;
    bool empty;
  };
  // An array, broken JSON and a failed request all end in the same empty object. Callers have to
  // test for empty() before they read a key, and can't learn the cause from the result.
  const Case cases[] = {
      {"object", {200, R"({"id":100,"techStatus":"STOPPED"})"}, false},
      {"array", {200, "[1,2]"}, true},
      {"not JSON", {200, "<html>"}, true},
      {"request failed", {404, "{}"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    qv_test::ScriptedPlatform platform;
    platform.script("/compute/get", {c.answer});
    RestoreModule module;
    const boost::json::object config = module.get_vm_config_as_json(client_for(platform, module.conf), 100);
    EXPECT_EQ(config.empty(), c.empty);
  }
}

TEST(CreateDiskTest, IdOnlyOnSuccess) {
  qv_test::ScriptedPlatform platform;
  // The second answer is a number but not a positive one, so it is treated as a failure and the id
  // from the first call stays in the output.
  platform.script("/disks/create", {{200, "1234"}, {200, "-7"}});
  RestoreModule module;
  auto api = client_for(platform, module.conf);
  // Filled by position: the form fields checked below show that the fifth value is sent as the
  // size and the last as the pool. Reordering the members of the struct would change this silently
  // where the types still fit.
  backuped_disk_info info{3, 1, "data & more", "D", 2, 1, "data01"};
  std::int64_t id = 0;
  EXPECT_EQ(module.create_disk_by_backuped_disk_info(api, info, id), 0);
  EXPECT_EQ(id, 1234);
  EXPECT_EQ(module.create_disk_by_backuped_disk_info(api, info, id), 1);
  EXPECT_EQ(id, 1234);
  const auto body = platform.requests().at(0).body;
  // The ampersand separates form fields, so an unencoded name would end after "data ". Getting the
  // full text back shows that the value was encoded.
  EXPECT_EQ(qv_test::form_value(body, "name"), "data & more");
  EXPECT_EQ(qv_test::form_value(body, "size"), "2");
  EXPECT_EQ(qv_test::form_value(body, "pool"), "data01");
}

}  // namespace
