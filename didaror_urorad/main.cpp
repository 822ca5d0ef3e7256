// The program's entry point: log destinations, the module's capabilities,
// then the framework's init() and run().
#include <memory>

#include "common/logger/log_destinations.h"
#include "common/logger/log_stream.h"
#include "common/utils/install_root.h"
#include "didaror_urorad/module_didaror_urorad.h"
#include "module_framework/module_options.h"
#include "module_framework/module_universal.h"

int main(int argc, char** argv) {
  const std::string log_file = qv_install_root::module_log_file();
  QvLogStream::set_default_loggers(QvDestination::File(log_file), QvDestination::Stdout());
  QvLogStream::set_log_level_logger(QvLogLvl::Error, QvDestination::File(log_file),
                                    QvDestination::Stdout());

  QvModuleOptions options;
  options.incremental_supported = true;
  options.dedup_supported = true;
  options.archiving_supported = true;
  options.autonomous_supported = true;
  options.single_operation_per_resource = true;

  unsigned int exit_code = ExitSuccess;
  {
    QvModuleDidarorUrorad module(options);
    if (!module.init(argc, argv)) {
      QvLogStream(QvLogLvl::Error) << "Wrong combination of options\n";
      exit_code = ExitWrongCommandLine;
    } else {
      exit_code = module.run();
    }
  }
  return static_cast<int>(exit_code);
}
