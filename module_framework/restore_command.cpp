#include "module_framework/module_universal.h"

// Placeholder: filled in with the qvfd restore.
bool QvModuleUniversal::apply_replica() { return false; }

// Placeholder: filled in with the qvfd restore.
void QvModuleUniversal::close_restore() {}

// Placeholder: filled in with the qvfd restore.
bool QvModuleUniversal::make_restore(const bool&) { return false; }

// Placeholder: filled in with the qvfd restore.
void QvModuleUniversal::remove_reference_snapshot_directory() {}
