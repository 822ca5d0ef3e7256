#include "module_framework/module_universal.h"

void QvModuleUniversal::load_custom_module_parameters() {}
