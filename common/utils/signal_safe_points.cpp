#include "common/utils/signal_safe_points.h"

#include <atomic>
#include <csignal>

namespace qv_utils_common {

namespace {

// Depth of the zones the thread is in, and whether a signal waits for the
// thread's next safe point.
thread_local volatile sig_atomic_t t_zone_depth = 0;
thread_local volatile sig_atomic_t t_signal_waiting = 0;
std::atomic<SafePointAction> g_action{nullptr};
static_assert(std::atomic<SafePointAction>::is_always_lock_free);

// Outside the zone from here on, the waiting signal is taken: one that comes
// after this is handled where it finds the thread, one that came before is
// acted on now.
void act_outside_the_zone() {
  if (t_signal_waiting == 0) return;
  t_signal_waiting = 0;
  if (SafePointAction action = g_action.load()) action();
}

}  // namespace

void set_safe_point_action(SafePointAction action) { g_action.store(action); }

SafePointZone::SafePointZone() noexcept : outer_(t_zone_depth) { t_zone_depth = outer_ + 1; }

SafePointZone::~SafePointZone() {
  t_zone_depth = outer_;
  if (outer_ == 0) act_outside_the_zone();
}

bool in_safe_point_zone() noexcept { return t_zone_depth > 0; }

void leave_signal_for_safe_point() noexcept { t_signal_waiting = 1; }

void safe_point() {
  if (t_zone_depth == 0 || t_signal_waiting == 0) return;
  const sig_atomic_t depth = t_zone_depth;
  t_zone_depth = 0;
  act_outside_the_zone();
  t_zone_depth = depth;
}

}  // namespace qv_utils_common
