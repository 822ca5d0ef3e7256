#include "module_framework/module_universal.h"

// Placeholder: filled in with the qvfd backup.
std::string QvModuleUniversal::archive_sign_filename() { return std::string(); }
