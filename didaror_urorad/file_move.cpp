/*
 * Tries a plain rename first and falls back to copy, rename and removal only when the paths lie on
 * different file systems.
 */
#include "didaror_urorad/file_move.h"

#include <unistd.h>

#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

namespace shared_dir_move {

bool copy_then_remove(const std::string& from, const std::string& to, std::string& error) {
  const fs::path target(to);
  // Sharing the destination's directory lets the later rename replace it in one step; for
  // /b/x.qcow2 and process 42 this is /b/.x.qcow2.part-42.
  const fs::path temporary = target.parent_path() /
      ("." + target.filename().string() + ".part-" + std::to_string(::getpid()));
  std::error_code ec;
  if (!fs::is_regular_file(from, ec)) {
    // A directory leaves ec clear, so the message is then supplied by hand.
    error = ec ? ec.message() : std::make_error_code(std::errc::no_such_file_or_directory).message();
    return false;
  }
  // Overwriting lets a leftover under the same process id be replaced.
  if (!fs::copy_file(from, temporary, fs::copy_options::overwrite_existing, ec)) {
    error = ec ? ec.message() : "copy failed";
    std::error_code ignored;
    fs::remove(temporary, ignored);
    return false;
  }
  fs::rename(temporary, target, ec);
  if (ec) {
    error = ec.message();
    std::error_code ignored;
    fs::remove(temporary, ignored);
    return false;
  }
  fs::remove(from, ec);
  if (ec) {
    // Keep one copy only: the source stays where it was.
    error = ec.message();
    std::error_code ignored;
    fs::remove(target, ignored);
    return false;
  }
  return true;
}

bool move_file(const std::string& from, const std::string& to, std::string& error) {
  std::error_code ec;
  fs::rename(from, to, ec);
  if (!ec) return true;
  // Other errors, such as a missing source, are returned without trying a copy.
  if (ec == std::errc::cross_device_link) return copy_then_remove(from, to, error);
  error = ec.message();
  return false;
}

}  // namespace shared_dir_move
