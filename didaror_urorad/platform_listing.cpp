#include "didaror_urorad/module_didaror_urorad.h"

#include "common/logger/log_stream.h"

// Placeholder until this operation is written; it never reports success.
int QvModuleDidarorUrorad::check_client(const bool&) { QvLogStream(QvLogLvl::Error) << "The operation is not available yet\n"; return ExitModuleFailure; }

int QvModuleDidarorUrorad::list_header_labels() { QvLogStream(QvLogLvl::Error) << "The operation is not available yet\n"; return ExitModuleFailure; }

int QvModuleDidarorUrorad::list_all_resources() { QvLogStream(QvLogLvl::Error) << "The operation is not available yet\n"; return ExitModuleFailure; }

int QvModuleDidarorUrorad::list_all_resources_with_header_labels() { QvLogStream(QvLogLvl::Error) << "The operation is not available yet\n"; return ExitModuleFailure; }

