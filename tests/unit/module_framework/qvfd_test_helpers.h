// Test helpers for the qvfd command lines: a scripted qvfd installed as
// <root>/bin/qvfd that records what it was given, and readers of what the
// module printed.
//
// Thread-safety: test code, main thread only.
#pragma once

#include <string>
#include <vector>

namespace qv_test {

// Installs a shell script as <root>/bin/qvfd. It writes its arguments, one per
// line, to <root>/argv and its file-creation mask to <root>/umask, prints
// "QVFD PID: " with its pid and exits 0. With -l as first argument it prints
// the line "listing of <meta>" instead and exits with $QVFD_TEST_LIST_EXIT
// (default 0). $QVFD_TEST_EXIT set: it prints "qvfd: error: boom" and exits
// with that status.
void install_script_qvfd(const std::string& root);

// Installs the qvfd stand-in of fakes/qvfd as <root>/bin/qvfd.
void install_standin_qvfd(const std::string& root);

// The command that run_qvfd_command logged in `captured` (the text after
// ":qvfd command: " up to the line end); empty when there is none.
std::string logged_qvfd_command(const std::string& captured);

// The lines of the file `path` (without their line ends); empty when missing.
std::vector<std::string> read_lines(const std::string& path);

// Replaces every "$R" in `text` by `root` and every "$W" by `work`.
std::string expand(std::string text, const std::string& root, const std::string& work);

}  // namespace qv_test
