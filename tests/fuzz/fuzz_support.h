// Pieces shared by the fuzz targets: logging that builds every message but
// writes it nowhere, and a scratch file for units that read files.
//
// Thread-safety: fuzz targets run one input at a time on one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qv_fuzz {

// Sends every log message of every level to a destination that drops it, so
// that the messages are still built but a run is not slowed down by output.
void silence_log();

// A directory of this process, made at the first call and removed at exit.
const std::string& scratch_directory();

// Writes `size` bytes at `data` to the file `name` in scratch_directory()
// (replacing it) and returns its path.
std::string write_scratch_file(const std::string& name, const uint8_t* data, std::size_t size);

// The input as text.
inline std::string as_text(const uint8_t* data, std::size_t size) {
  return std::string(reinterpret_cast<const char*>(data), size);
}

// Ends the run with a report when a property the target checks does not hold;
// libFuzzer keeps the input as a crash.
void require(bool holds, const char* what);

}  // namespace qv_fuzz
