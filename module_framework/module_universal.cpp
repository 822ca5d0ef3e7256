/*
 * Builds the module object and takes it down, giving up the signal handler before the two resource
 * locks.
 */
#include "module_framework/module_universal.h"

#include "module_framework/resource_lock.h"
#include "module_framework/signal_handler.h"

QvModuleUniversal::QvModuleUniversal(const QvModuleOptions& options) : options_(options) {}

QvModuleUniversal::~QvModuleUniversal() { end_signal_handling(); }

void QvModuleUniversal::end_signal_handling() {
  // Declared first so that it is destroyed last, after all three resets; a repeated call finds
  // empty pointers and does nothing more.
  qv_utils_common::SignalGuard held_off;
  signal_handler.reset();
  touched_resource_mutex.reset();
  resource_mutex.reset();
}

void QvModuleUniversal::list_restore_parameters() {}

std::string QvModuleUniversal::touched_resource_of_backup() { return {}; }
