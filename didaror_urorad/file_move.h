// Moving a disk image into and inside the shared backup directory with
// file-system calls only (never through a shell).
//
// A move is a rename when both paths lie on one file system. Across file
// systems it is a copy followed by the removal of the source: the copy is
// written under a hidden temporary name beside the destination and renamed
// into place only once it is complete, and the source is removed only after
// that, so an interrupted or failed move never leaves a partial file under
// the destination's name and never loses the source.
//
// Thread-safety: no shared state; any thread.
#pragma once

#include <string>

namespace shared_dir_move {

// Moves the file `from` to `to`, replacing a file that exists at `to`.
// true: the file is at `to` and `from` is gone. false: `error` holds the text
// of the failed operation; `from` is still in place and nothing was left at
// `to` by this call.
bool move_file(const std::string& from, const std::string& to, std::string& error);

// The cross-file-system road of move_file, also usable on one file system:
// copy to a temporary name beside `to`, rename it to `to`, remove `from`.
// When the source cannot be removed the copy at `to` is taken back, so the
// result is as if nothing had happened. Same results as move_file.
bool copy_then_remove(const std::string& from, const std::string& to, std::string& error);

}  // namespace shared_dir_move
