// Helpers shared by the qvfd command lines of the framework (backup, restore,
// file listing).
//
// Thread-safety: no shared data; any thread may call them.
#pragma once

#include <string>

namespace qv_qvfd_command {

// A fixed path of the installation (the qvfd program, a key file) as a word
// of a shell command: written bare when it holds only characters the shell
// takes literally, as with the default installation root; otherwise quoted
// with quote_string, so that an installation root holding blanks or shell
// characters still names exactly that path.
std::string fixed_path_word(const std::string& path);

}  // namespace qv_qvfd_command
