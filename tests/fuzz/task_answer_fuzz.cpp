// Fuzzes the reading of the platform's task answers ("/tasks/get"):
// export_files::read_task_answer, as the polls of a disk export and of a
// disk restore use it.
//
// A malformed answer may only end in a standard exception (the polls catch
// it and fail); properties: a task is failed only when completed, and only a
// finished export carries a backup path.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include "didaror_urorad/export_files.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string answer = qv_fuzz::as_text(data, size);
  for (bool export_task : {true, false}) {
    try {
      const export_files::task_answer task = export_files::read_task_answer(answer, export_task);
      qv_fuzz::require(task.completed || (!task.failed && task.error.empty()),
                       "only a completed task has failed");
      qv_fuzz::require(task.backup_path.empty() || (export_task && task.completed && !task.failed),
                       "only a finished export has a backup path");
    } catch (const std::exception&) {
    }
  }
  return 0;
}
