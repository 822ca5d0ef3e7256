// The module's first contact with the platform: login, the client check and
// the listing of the platform's VMs as resources.
#include <boost/json.hpp>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "common/logger/log_stream.h"
#include "didaror_urorad/curlapi/curl_api.h"
#include "didaror_urorad/module_didaror_urorad.h"

namespace {

constexpr const char* kLoginToDeSig = "int QvModuleDidarorUrorad::login_to_de(std::shared_ptr<CurlAPI>&)";
constexpr const char* kCheckClientSig = "virtual int QvModuleDidarorUrorad::check_client(const bool&)";
constexpr const char* kGetVmListByJsonSig =
    "std::vector<didaror_urorad_vm_info> QvModuleDidarorUrorad::get_vm_list_by_json(std::shared_ptr<CurlAPI>)";
constexpr const char* kListAllResourcesSig = "virtual int QvModuleDidarorUrorad::list_all_resources()";

// A VM's name or description as a field of the resource listing. The backup
// system reads the listing one resource a line, and the platform's texts are
// free text: every CR and LF in them is written as a blank, so that a text of
// several lines can neither split its VM nor add a resource. Everything else
// stays as the platform gave it; an empty text is written as "<empty>".
std::string listing_field(const std::string& text) {
  if (text.empty()) return "<empty>";
  std::string field = text;
  for (char& c : field) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return field;
}

}  // namespace

int QvModuleDidarorUrorad::login_to_de(std::shared_ptr<CurlAPI>& api) {
  const std::string answer = api->Login();
  if (answer.empty()) {
    QvLogStream(QvLogLvl::Error) << kLoginToDeSig << ": failed to login\n";
    return ExitModuleFailure;
  }
  // The answer holds the token: it never goes to the log.
  boost::system::error_code error;
  const boost::json::value parsed = boost::json::parse(answer, error);
  if (error || !parsed.is_object()) {
    QvLogStream(QvLogLvl::Error) << kLoginToDeSig << ": there is no json object in response data\n";
    return ExitModuleFailure;
  }
  const boost::json::value* token = parsed.as_object().if_contains("access_token");
  if (token == nullptr || !token->is_string() || token->as_string().empty()) {
    QvLogStream(QvLogLvl::Error) << kLoginToDeSig << ": there is no access_token in response data\n";
    return ExitModuleFailure;
  }
  api->SetToken(std::string(token->as_string()));
  return ExitSuccess;
}

int QvModuleDidarorUrorad::check_client(const bool& verbose) {
  if (verbose) {
    std::string version;
    std::string build;
    split_full_version(get_full_module_version(), version, build);
    std::cout << "Module version: " << version << "\n" << std::flush;
  }
  auto api = std::make_shared<CurlAPI>(conf);
  if (login_to_de(api) == ExitSuccess) return ExitSuccess;
  QvLogStream(QvLogLvl::Error) << kCheckClientSig << ": can't login to platform\n";
  return ExitModuleFailure;
}

std::vector<didaror_urorad_vm_info> QvModuleDidarorUrorad::get_vm_list_by_json(std::shared_ptr<CurlAPI> api) {
  const std::string answer = api->GetVMList();
  if (answer.empty()) {
    QvLogStream(QvLogLvl::Error) << kGetVmListByJsonSig << ": error occurred while requesting  a VM list\n";
    return {};
  }
  return vm_list_from_answer(answer);
}

std::vector<didaror_urorad_vm_info> QvModuleDidarorUrorad::vm_list_from_answer(const std::string& answer) {
  // Malformed answers raise the JSON library's errors to the caller.
  const boost::json::value parsed = boost::json::parse(answer);
  const boost::json::value& data = parsed.as_object().at("data");
  if (!data.is_array()) {
    QvLogStream(QvLogLvl::Error) << kGetVmListByJsonSig << ": there is no array in response data\n";
    return {};
  }
  std::vector<didaror_urorad_vm_info> vms;
  for (const boost::json::value& entry : data.as_array()) {
    if (!entry.is_object()) {
      QvLogStream(QvLogLvl::Error) << kGetVmListByJsonSig << ": VMs array doesn't contain object\n";
      return {};
    }
    const boost::json::object& vm = entry.as_object();
    didaror_urorad_vm_info info;
    info.id = vm.at("id").as_int64();
    info.accountId = vm.at("accountId").as_int64();
    info.rgId = vm.at("rgId").as_int64();
    info.name = std::string(vm.at("name").as_string());
    info.desc = std::string(vm.at("desc").as_string());
    vms.push_back(std::move(info));
  }
  return vms;
}

int QvModuleDidarorUrorad::list_header_labels() {
  std::cout << "ID" << "|" << "Name" << "|" << "Account ID" << "|" << "RG ID" << "|" << "Description" << std::endl;
  return ExitSuccess;
}

int QvModuleDidarorUrorad::list_all_resources() {
  if (check_client(false) != ExitSuccess) {
    QvLogStream(QvLogLvl::Error) << kListAllResourcesSig << ": unable to run module on this client. See logs\n";
    return ExitResourceUnavailable;
  }
  auto api = std::make_shared<CurlAPI>(conf);
  if (login_to_de(api) != ExitSuccess) {
    QvLogStream(QvLogLvl::Error) << kListAllResourcesSig << ": can't login to platform\n";
    return ExitModuleFailure;
  }
  const std::vector<didaror_urorad_vm_info> vms = get_vm_list_by_json(api);
  if (vms.empty()) {
    QvLogStream(QvLogLvl::Error) << kListAllResourcesSig << ": can't get info about VMs\n";
    return ExitModuleFailure;
  }
  // The listing is composed first and written at once: every insertion into
  // std::cout blocks and unblocks the guarded signals (two system calls), which
  // per field and line made a listing of thousands of VMs take most of a second.
  std::string listing;
  for (const didaror_urorad_vm_info& vm : vms) {
    listing += std::to_string(vm.id) + "|" + listing_field(vm.name) + "|" + std::to_string(vm.accountId) +
               "|" + std::to_string(vm.rgId) + "|" + listing_field(vm.desc) + "\n";
  }
  std::cout << listing << std::flush;
  return ExitSuccess;
}

int QvModuleDidarorUrorad::list_all_resources_with_header_labels() {
  list_header_labels();
  return list_all_resources();
}
