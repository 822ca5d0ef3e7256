// Places where a shutdown or a pause may hold the main flow inside a library.
//
// The handlers of the holding signals hold the main thread where the signal
// finds it, and the signal's work (the clean-up, with requests of its own)
// runs on the signal thread. Inside a library call that takes locks of its
// own, such as a platform request (the allocator's, the TLS library's), the
// held thread may own a lock that the signal thread's work then waits for
// until the shutdown's bound. Such a stretch of the main flow runs as a
// SafePointZone: a handler that finds the main thread in one records its
// signal, leaves it for the zone's next safe point and returns; the library
// goes on to that point (a transfer's progress callback, called about once a
// second, or the end of the zone) holding nothing of the signal thread's, and
// the flow is held there.
//
// Thread-safety: the zone and the waiting signal are the calling thread's own
// (thread-local); a handler reads and marks them for the thread it
// interrupted, which is async-signal-safe. The action is set once by the
// signal handling.
#pragma once

namespace qv_utils_common {

// What a safe point does about a signal left for it: holds the flow (a
// shutdown, until the process ends; a pause, until the resume). Runs outside
// the zone, so that a signal meanwhile is handled as anywhere else.
using SafePointAction = void (*)();
void set_safe_point_action(SafePointAction action);

class SafePointZone {
 public:
  SafePointZone() noexcept;
  // A signal left for the zone is acted on here at the latest.
  ~SafePointZone();
  SafePointZone(const SafePointZone&) = delete;
  SafePointZone& operator=(const SafePointZone&) = delete;

 private:
  int outer_;
};

// Whether the calling thread runs inside a zone. Async-signal-safe.
bool in_safe_point_zone() noexcept;
// Leaves a signal for the calling thread's next safe point. Async-signal-safe.
void leave_signal_for_safe_point() noexcept;
// Inside a zone: acts on a signal left for it. Elsewhere: nothing.
void safe_point();

}  // namespace qv_utils_common
