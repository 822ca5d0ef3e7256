#include "didaror_urorad/module_didaror_urorad.h"

#include <thread>

QvModuleDidarorUrorad::QvModuleDidarorUrorad(QvModuleOptions options)
    : QvModuleUniversal(options),
      sleeper_([](std::chrono::seconds s) { std::this_thread::sleep_for(s); }),
      clock_([] { return std::chrono::steady_clock::now(); }) {}

// The handling goes before this object's members: a shutdown during the
// destruction would run the clean-up on them.
QvModuleDidarorUrorad::~QvModuleDidarorUrorad() { end_signal_handling(); }

void QvModuleDidarorUrorad::usage_custom() {}

std::string QvModuleDidarorUrorad::get_full_module_version() { return "2.0.cd9d4a7"; }

bool QvModuleDidarorUrorad::resource_exists() { return true; }

bool QvModuleDidarorUrorad::after_restore() { return true; }

bool QvModuleDidarorUrorad::after_restore_last_file() { return true; }

void QvModuleDidarorUrorad::autonomous_options() {}

void QvModuleDidarorUrorad::make_archiving() {}

void QvModuleDidarorUrorad::clean_after_restore(bool) {}
