// Running external commands and acting on processes: a shell command with
// its combined output and exit status, quoting a value as one shell word,
// signalling one process, ending one process, ending the processes below a
// process, and the sparse-file test.
//
// These functions keep no state and do not log: every line they report goes
// straight to standard output or standard error, ended by a line end and
// flushed (lines on standard output reach the backup client).
//
// Thread-safety: no shared data; any thread may call them. execute_command
// blocks until the command has ended; synchronous_terminate waits one second
// when the process survives SIGTERM.
#pragma once

#include <functional>
#include <string>

namespace qv_utils_common {

// Runs `command` + " 2>&1" through /bin/sh -c (spawn_shell_command of
// signal_guard.h: default signal mask in the child), appending its output
// (standard output and the last command's standard error) to `output`, which
// is not cleared first. The output is kept byte for byte.
// Returns the command's exit status (0..255; 127 when the shell cannot find
// the program), 1 when the shell cannot be started ("Couldn't start OS
// command: " on standard error), -1 when the command ended by a signal, its
// status cannot be obtained, or a standard exception occurred (reported on
// standard error; `output` keeps what was read so far). `inherited_fd`, when
// not -1, is handed to the command as spawn_shell_command hands it.
int execute_command(std::string command, std::string& output, int inherited_fd = -1);

// `text` as one single-quoted shell word: '...' with every ' written as '\''.
// The shell turns the result back into exactly `text`, whatever it holds.
std::string quote_string(const std::string& text);

// Sends `signal` to `pid` after a probe (signal 0). pid 0: true, nothing
// sent. Probe fails: false, nothing written. Otherwise writes
// "sent signal <sig> to the process: <pid>" (true) or
// "No permissions to send signal <sig> the process: <pid>" (false) to
// standard output.
bool send_signal(int pid, int signal);

// Ends `pid`: probe, SIGTERM, one probe, and when the process still exists
// `grace_wait` (one second when empty) followed by SIGKILL. Returns true when
// the process was killed or ended after SIGTERM (during the grace second
// included), false for pid 0, a process that did not exist at the first
// probe, and failures; failures are written to standard error.
bool synchronous_terminate(const int& pid, const std::function<void()>& grace_wait = {});

// Ends the processes below `pid`: lists its direct children with ps, visits
// each depth first in listing order, and ends (synchronous_terminate) every
// process that has no children, writing "PID was terminated: <pid>" or
// "Error terminate PID: <pid>" to standard output. A process that has
// children is not signalled; `pid` itself is ended only when it has none.
// `grace_wait` is passed to synchronous_terminate.
void kill_childs(int pid, const std::function<void()>& grace_wait = {});

// Reads the status of `path` (following links). On success sets `sparse` to
// whether fewer bytes are allocated (blocks * 512) than the file's size and
// returns true; otherwise sets `error` to the system's text for the error
// number and returns false.
bool is_sparse_file(const std::string& path, bool& sparse, std::string& error);

}  // namespace qv_utils_common
