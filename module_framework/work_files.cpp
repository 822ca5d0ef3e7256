#include "module_framework/module_universal.h"

// Placeholder: filled in with the work files.
int QvModuleUniversal::define_restore_directory() { return 1; }
