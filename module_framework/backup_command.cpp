#include "module_framework/module_universal.h"

// Placeholder: filled in with the qvfd backup.
std::string QvModuleUniversal::archive_sign_filename() { return std::string(); }

// Placeholder: filled in with the qvfd backup.
bool QvModuleUniversal::make_backup() { return false; }

// Placeholder: filled in with the qvfd backup.
bool QvModuleUniversal::close_backup(const bool&) { return false; }
