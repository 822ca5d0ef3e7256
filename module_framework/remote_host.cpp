#include "module_framework/module_universal.h"

#include "common/logger/log_stream.h"

// Placeholder until the remote-host backup is written; it never reports success.
bool QvModuleUniversal::make_backup_remotely() { QvLogStream(QvLogLvl::Error) << "The operation is not available yet\n"; return false; }
