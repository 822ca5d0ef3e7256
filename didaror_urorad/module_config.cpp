#include "didaror_urorad/module_didaror_urorad.h"

#include "common/logger/log_stream.h"

// Placeholder until this operation is written; it never reports success.
bool QvModuleDidarorUrorad::load_module_config() { QvLogStream(QvLogLvl::Error) << "The operation is not available yet\n"; return false; }

bool QvModuleDidarorUrorad::before_restore() { QvLogStream(QvLogLvl::Error) << "The operation is not available yet\n"; return false; }

void QvModuleDidarorUrorad::list_restore_parameters() { QvLogStream(QvLogLvl::Error) << "The operation is not available yet\n"; }

