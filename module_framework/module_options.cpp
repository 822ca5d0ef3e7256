/*
 * Tests a mode by its numeric range, 8 to 12, and empties or checks a resource list.
 */
#include "module_framework/module_options.h"

bool is_operation_mode(QvModuleMode mode) {
  return mode >= QvModuleMode::Backup && mode <= QvModuleMode::ApplyReplica;
}

void ResourceList::clear() { paths.clear(); }

bool ResourceList::is_empty() const { return paths.empty(); }
