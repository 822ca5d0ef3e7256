// Input from the user's terminal: a secret line read without echo, a single
// key press, and the name of the user who runs the process.
//
// Failures of the terminal calls are ignored: on a descriptor that is not a
// terminal the input is read all the same, with whatever echo it has.
//
// Thread-safety: terminal settings are process-wide; main thread only.
#pragma once

#include <termios.h>

#include <string>

namespace qv_utils_common {

// Saves the settings of `fd` into `saved` and switches local echo off.
void echo_off(int fd, termios* saved);
// Puts back the settings that echo_off saved.
void echo_on(int fd, termios* saved);

// Reads one line from standard input with echo off into `secret` (without
// its line end; left empty at end of input), then writes the line end that
// the terminal did not echo to standard output.
void get_client_secret_input(std::string& secret);

// One character from standard input without waiting for a line end and
// without echo, as fgetc returns it (EOF at end of input). The terminal mode
// is restored before returning.
int getkey();

// The login name of the controlling terminal's user, else the name of the
// effective user, else "" when the password database has no entry.
std::string get_loginname();

}  // namespace qv_utils_common
