#include "didaror_urorad/module_didaror_urorad.h"

#include "common/logger/log_stream.h"

// Placeholder until this operation is written; it never reports success.
bool QvModuleDidarorUrorad::prepare_resource_before_backup(const bool&) { QvLogStream(QvLogLvl::Error) << "The operation is not available yet\n"; return false; }

