// Platform requests on the module's reused handle (CurlAPI::GetVmConfig)
// against raw libcurl POSTs of the same form to the same endpoint on one
// reused easy handle.
//
//   bench_requests <count> <rounds>
//
// Settings from the environment (the secret stays off the command line):
// QV_BENCH_URL, QV_BENCH_CLIENT_ID, QV_BENCH_CLIENT_SECRET, QV_BENCH_VM_ID.
// Both sides log in once, then send <count> requests per round; rounds
// alternate the two sides and the fastest round of each counts. Prints
// "key value" lines: seconds per side and the new connections each made.
//
// Single-threaded.
#include <curl/curl.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <string>

#include "didaror_urorad/curlapi/curl_api.h"

// The client names this class its friend; the benchmark reads the handle's
// connection count through it.
class CurlApiTestPeer {
 public:
  static CURL* handle(CurlAPI& api) { return api.curl_handle; }
};

namespace {

std::string env_or_die(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') {
    std::cerr << "bench_requests: " << name << " is not set\n";
    std::exit(2);
  }
  return value;
}

long connects_of(CURL* handle) {
  long connects = 0;
  curl_easy_getinfo(handle, CURLINFO_NUM_CONNECTS, &connects);
  return connects;
}

size_t append_to_string(void* data, size_t size, size_t count, void* user_data) {
  static_cast<std::string*>(user_data)->append(static_cast<const char*>(data), size * count);
  return size * count;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: bench_requests <count> <rounds>\n";
    return 2;
  }
  const int count = std::atoi(argv[1]);
  const int rounds = std::atoi(argv[2]);
  de_conf conf;
  conf.url = env_or_die("QV_BENCH_URL");
  conf.login_url = conf.url;
  conf.client_id = env_or_die("QV_BENCH_CLIENT_ID");
  conf.client_secret = env_or_die("QV_BENCH_CLIENT_SECRET");
  conf.timeout = 10;
  const int64_t vm_id = std::stoll(env_or_die("QV_BENCH_VM_ID"));

  curl_global_init(CURL_GLOBAL_DEFAULT);
  CurlAPI api(conf);
  const std::string login = api.Login();
  if (login.empty()) return 1;
  const std::string token(boost::json::parse(login).as_object().at("access_token").as_string());
  api.SetToken(token);

  CURL* raw = curl_easy_init();
  const std::string address = conf.url + "/restmachine/cloudbroker/compute/get";
  const std::string form = "computeId=" + std::to_string(vm_id);
  curl_slist* headers = curl_slist_append(nullptr, "Accept: application/json");
  headers = curl_slist_append(headers, ("Authorization: bearer " + token).c_str());
  std::string raw_answer;
  curl_easy_setopt(raw, CURLOPT_URL, address.c_str());
  curl_easy_setopt(raw, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(raw, CURLOPT_POSTFIELDS, form.c_str());
  curl_easy_setopt(raw, CURLOPT_WRITEFUNCTION, &append_to_string);
  curl_easy_setopt(raw, CURLOPT_WRITEDATA, &raw_answer);

  double best_api = std::numeric_limits<double>::max();
  double best_raw = std::numeric_limits<double>::max();
  long api_connects = 0;
  long raw_connects = 0;
  std::string api_answer;
  for (int round = 0; round < rounds; ++round) {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i) {
      raw_answer.clear();
      long status = 0;
      if (curl_easy_perform(raw) != CURLE_OK ||
          (curl_easy_getinfo(raw, CURLINFO_RESPONSE_CODE, &status), status != 200)) {
        std::cerr << "bench_requests: raw request failed\n";
        return 1;
      }
      raw_connects += connects_of(raw);
    }
    best_raw = std::min(best_raw, seconds_since(start));

    start = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i) {
      if (api.GetVmConfig(vm_id, api_answer) != CurlApiStatus::Ok) {
        std::cerr << "bench_requests: CurlAPI request failed\n";
        return 1;
      }
      api_connects += connects_of(CurlApiTestPeer::handle(api));
    }
    best_api = std::min(best_api, seconds_since(start));
  }
  if (api_answer != raw_answer) {
    std::cerr << "bench_requests: the two sides got different answers\n";
    return 1;
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(raw);

  std::cout << "requests " << count << "\n"
            << "rounds " << rounds << "\n"
            << "curlapi_seconds " << best_api << "\n"
            << "raw_seconds " << best_raw << "\n"
            << "curlapi_new_connections " << api_connects << "\n"
            << "raw_new_connections " << raw_connects << "\n";
  curl_global_cleanup();
  return 0;
}
