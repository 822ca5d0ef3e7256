// Fuzzes the reading of the platform's VM list ("/compute/list" answer):
// QvModuleDidarorUrorad::vm_list_from_answer, the part of get_vm_list_by_json
// after the request.
//
// A malformed answer may only end in a standard exception (the JSON library's
// errors, which run() turns into its exit code); properties of an accepted
// list: one entry per element of "data", with the members' values.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include <boost/json.hpp>

#include "didaror_urorad/module_didaror_urorad.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qv_fuzz::silence_log();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string answer = qv_fuzz::as_text(data, size);
  std::vector<didaror_urorad_vm_info> vms;
  try {
    vms = QvModuleDidarorUrorad::vm_list_from_answer(answer);
  } catch (const std::exception&) {
    return 0;
  }
  if (vms.empty()) return 0;
  const boost::json::value parsed = boost::json::parse(answer);
  const boost::json::array& listed = parsed.as_object().at("data").as_array();
  qv_fuzz::require(listed.size() == vms.size(), "one entry per element of data");
  for (std::size_t i = 0; i < vms.size(); ++i) {
    const boost::json::object& vm = listed[i].as_object();
    qv_fuzz::require(vm.at("id").as_int64() == vms[i].id && vm.at("name").as_string() == vms[i].name,
                     "entries carry the members' values");
  }
  return 0;
}
