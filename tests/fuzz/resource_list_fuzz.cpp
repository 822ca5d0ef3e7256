// Fuzzes the resource-list JSON file of option -B: ResourceList::parse_json_file.
//
// Properties: no exception leaves it, and a failed read leaves the list empty.

#include <cstddef>
#include <cstdint>

#include "module_framework/module_options.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qv_fuzz::silence_log();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = qv_fuzz::write_scratch_file("resources.json", data, size);
  ResourceList list;
  list.paths.push_back("stale entry");
  const bool ok = list.parse_json_file(path);
  qv_fuzz::require(ok || list.paths.empty(), "a failed read leaves the list empty");
  if (ok) {
    // A second read of the same file gives the same list.
    ResourceList again;
    qv_fuzz::require(again.parse_json_file(path) && again.paths == list.paths,
                     "reading is repeatable");
  }
  return 0;
}
