/*
 * Supports the VM backup tests by listing directories and by running the Python platform simulator
 * as a child process. The constructor writes the seed to a file, forks, and waits for the child to
 * report its port on stdout; that port then forms the address of the control calls. Control calls
 * exchange JSON over HTTP, and the request search is built on them by fetching the journal. The
 * destructor ends the child and reaps it.
 */
#include "tests/unit/didaror_urorad/backup_test_helpers.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace stdfs = std::filesystem;

namespace qv_backup_test {

namespace {

std::string source_dir() {
  if (const char* dir = std::getenv("QV_SOURCE_DIR")) return dir;
  // Four parents up from this file is the source root: /src/tests/unit/didaror_urorad/x.cpp gives
  // /src. A move of the file to another depth has to change the count.
  return stdfs::path(__FILE__).parent_path().parent_path().parent_path().parent_path().string();
}

// libcurl may call this several times for one answer, so it appends. Returning a smaller count
// than it was given would abort the transfer.
size_t collect(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

}  // namespace

std::vector<std::string> list_directory(const std::string& directory) {
  std::vector<std::string> names;
  for (const auto& entry : stdfs::directory_iterator(directory))
    names.push_back(entry.path().filename().string());
  // directory_iterator gives no defined order, so without the sort comparisons with a fixed list
  // would depend on the filesystem.
  std::sort(names.begin(), names.end());
  return names;
}

Simulator::Simulator(const boost::json::object& seed, const std::string& work_dir) {
  const std::string seed_file = work_dir + "/seed.json";
  write_file(seed_file, boost::json::serialize(seed));
  const std::string simulator = source_dir() + "/fakes/platform/simulator.py";
  const std::string state_dir = work_dir + "/state";
  int out[2];
  if (::pipe(out) != 0) throw std::runtime_error("pipe failed");
  pid_ = ::fork();
  if (pid_ == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);  // never outlive a crashed test
    const int log = ::open((work_dir + "/simulator.stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (log >= 0) ::dup2(log, 2);
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::close(out[1]);
    ::execl("/usr/bin/python3", "python3", simulator.c_str(), "--seed", seed_file.c_str(),
            "--state-dir", state_dir.c_str(), "--port", "0", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  // Blocks until the child prints a line or its end of the pipe closes, so a failed exec ends as
  // an empty line and the exception below.
  std::string line;
  char ch;
  while (::read(out[0], &ch, 1) == 1 && ch != '\n') line += ch;
  ::close(out[0]);
  if (line.rfind("PORT ", 0) != 0) throw std::runtime_error("simulator did not start: " + line);
  // "PORT 40123" gives 40123: the prefix takes five characters.
  port_ = std::stoi(line.substr(5));
}

Simulator::~Simulator() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
}

boost::json::value Simulator::control(const std::string& path, const boost::json::value& payload) {
  CURL* curl = curl_easy_init();
  std::string answer;
  const std::string address = url() + "/_sim" + path;
  // Must outlive the transfer, because CURLOPT_POSTFIELDS keeps the pointer and makes no copy.
  const std::string body = payload.is_null() ? std::string() : boost::json::serialize(payload);
  curl_easy_setopt(curl, CURLOPT_URL, address.c_str());
  if (!payload.is_null()) curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
  const CURLcode result = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  if (result != CURLE_OK || status != 200)
    throw std::runtime_error("simulator control " + path + " failed: " + answer);
  return boost::json::parse(answer);
}

std::vector<boost::json::object> Simulator::requests(const std::string& suffix) {
  std::vector<boost::json::object> found;
  const boost::json::value journal = control("/journal");
  for (const auto& request : journal.at("requests").as_array()) {
    const std::string path(request.at("path").as_string());
    // The size check comes first so that the subtraction can't wrap when the path is shorter than
    // the suffix.
    if (path.size() >= suffix.size() && path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0)
      found.push_back(request.as_object());
  }
  return found;
}

}  // namespace qv_backup_test
