// The program's entry point: log destinations, the module's capabilities,
// then the framework's init() and run().
#include <memory>

#include <curl/curl.h>
#include <openssl/crypto.h>

#include "common/logger/log_destinations.h"
#include "common/logger/log_stream.h"
#include "common/utils/install_root.h"
#include "didaror_urorad/module_didaror_urorad.h"
#include "module_framework/module_options.h"
#include "module_framework/module_universal.h"

int main(int argc, char** argv) {
  // libcurl's global set-up runs here, once, before the signal handling and
  // its thread exist (it is not thread-safe, and a first client built later
  // would run it under libcurl's global lock).
  curl_global_init(CURL_GLOBAL_DEFAULT);
  // The crypto library's one-time set-up (configuration, providers, digests,
  // ciphers) also runs here: under its own locks, it must never be half done
  // on a main thread that a shutdown holds while the clean-up needs it.
  OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG | OPENSSL_INIT_ADD_ALL_CIPHERS |
                          OPENSSL_INIT_ADD_ALL_DIGESTS,
                      nullptr);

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
