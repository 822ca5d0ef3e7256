#include "module_framework/signal_handler.h"

#include "module_framework/module_universal.h"

// Placeholder: filled in with the signal work.
QvModuleSignalHandler::~QvModuleSignalHandler() = default;

// Placeholder: filled in with the signal work.
void QvModuleUniversal::handle_shutdown_signal() {}
