#include "module_framework/module_universal.h"

#include "module_framework/resource_lock.h"
#include "module_framework/signal_handler.h"

QvModuleUniversal::QvModuleUniversal(const QvModuleOptions& options) : options_(options) {}

QvModuleUniversal::~QvModuleUniversal() {
  // The handlers go first, so no signal reaches a half-destroyed object.
  signal_handler.reset();
}

void QvModuleUniversal::list_restore_parameters() {}
