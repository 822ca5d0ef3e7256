// Fuzzes the reader of qvfd's output (QvfdOutputReader, used by
// run_qvfd_command).
//
// The first byte of the input chooses a piece size; the rest is the output.
// Properties: reading the output in pieces of that size gives exactly what
// reading it at once gives (collected text, echoed lines, progress text, pid,
// and where a bad pid line stops the reading); collected text is whole lines
// without carriage returns; an announced pid is positive.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <stdexcept>
#include <string>

#include "module_framework/qvfd_runner.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

struct Result {
  std::string out;
  std::string info;
  std::string echoed;
  pid_t pid = 0;
  bool failed = false;
};

Result read_in_pieces(const std::string& output, std::size_t piece) {
  Result r;
  std::atomic<pid_t> pid{0};
  std::ostringstream echo;
  qv_qvfd_command::QvfdOutputReader reader(pid, r.out, r.info, echo);
  std::size_t at = 0;
  try {
    for (; at < output.size(); at += piece) {
      reader.feed(output.data() + at, std::min(piece, output.size() - at));
    }
  } catch (const std::invalid_argument&) {
    r.failed = true;
  } catch (const std::out_of_range&) {
    r.failed = true;
  }
  r.echoed = echo.str();
  r.pid = pid;
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0] % 64;
  const std::string output = qv_fuzz::as_text(data + 1, size - 1);

  const Result whole = read_in_pieces(output, std::max<std::size_t>(output.size(), 1));
  const Result pieces = read_in_pieces(output, piece);

  qv_fuzz::require(whole.out == pieces.out && whole.info == pieces.info &&
                       whole.echoed == pieces.echoed && whole.pid == pieces.pid &&
                       whole.failed == pieces.failed,
                   "pieces are read like the whole output");
  qv_fuzz::require(whole.out.empty() || whole.out.back() == '\n', "collected text is whole lines");
  qv_fuzz::require(whole.out.find('\r') == std::string::npos, "no carriage return is collected");
  qv_fuzz::require(whole.pid >= 0, "an announced pid is positive");
  qv_fuzz::require(whole.echoed.find('\r') == std::string::npos, "echoed lines hold no CR");
  return 0;
}
