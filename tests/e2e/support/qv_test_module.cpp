// qv_test_module: a small module program for the black-box tests of the
// framework (command line, run(), signals), built only for tests.
//
// Its hooks succeed and append their names to <QORVANE_ROOT>/var/hooks.trace.
// The backup preparation writes a data file of `data_blocks` (module
// parameter, default 8) blocks of 16 KiB into the work directory and hands it
// to qvfd through the list file, so that a slowed-down qvfd stand-in runs long
// enough to be paused, resumed or ended.
#include <fstream>
#include <string>

#include "common/logger/log_destinations.h"
#include "common/logger/log_stream.h"
#include "common/utils/install_root.h"
#include "module_framework/module_options.h"
#include "module_framework/module_universal.h"

namespace {

class QvTestModule : public QvModuleUniversal {
 public:
  using QvModuleUniversal::QvModuleUniversal;
  // As every module: no shutdown clean-up may run while this object goes.
  ~QvTestModule() override { end_signal_handling(); }

  bool prepare_resource_before_backup(const bool& replica) override {
    trace(replica ? "prepare_resource_before_backup(replica)" : "prepare_resource_before_backup");
    std::string value;
    const int blocks = find_special_param("data_blocks", value) ? std::stoi(value) : 8;
    const std::string data =
        options_.tmp_operation_directory + "/" + options_.archive_name + ".data";
    {
      std::ofstream out(data, std::ios::binary | std::ios::trunc);
      for (int i = 0; i < blocks; ++i) out << std::string(16384, static_cast<char>('a' + i % 26));
    }
    options_.resource_list_file =
        options_.tmp_operation_directory + "/" + options_.archive_name + ".qvfd.list";
    std::ofstream list(options_.resource_list_file, std::ios::trunc);
    list << "QVFD file list:\n   " << data << " : data.bin\n";
    return static_cast<bool>(list);
  }
  bool release_resource_after_backup() override { return trace("release_resource_after_backup"); }
  bool load_module_config() override { return trace("load_module_config"); }
  void usage_custom() override {}
  int check_client(const bool&) override { return trace("check_client") ? 0 : 12; }
  std::string get_full_module_version() override { return "1.4.0000000"; }
  int list_header_labels() override { return 0; }
  int list_all_resources() override { return 0; }
  int list_all_resources_with_header_labels() override { return 0; }
  bool resource_exists() override { return trace("resource_exists"); }
  bool before_restore() override { return trace("before_restore"); }
  bool after_restore() override { return trace("after_restore"); }
  bool after_restore_last_file() override { return trace("after_restore_last_file"); }
  bool deployment(const bool& replica) override {
    return trace(replica ? "deployment(replica)" : "deployment");
  }
  void autonomous_options() override {}
  void make_archiving() override {}

 private:
  static bool trace(const std::string& hook) {
    std::ofstream(qv_install_root::root() + "/var/hooks.trace", std::ios::app) << hook << "\n";
    return true;
  }
};

}  // namespace

int main(int argc, char** argv) {
  const std::string log_file = qv_install_root::module_log_file();
  QvLogStream::set_default_loggers(QvDestination::File(log_file), QvDestination::Stdout());

  QvModuleOptions options;
  options.incremental_supported = true;
  options.dedup_supported = true;
  options.archiving_supported = true;
  options.autonomous_supported = true;
  options.single_operation_per_resource = true;

  unsigned int code;
  {
    QvTestModule module(options);
    if (!module.init(argc, argv)) {
      QvLogStream(QvLogLvl::Error) << "Wrong combination of options\n";
      code = ExitWrongCommandLine;
    } else {
      code = module.run();
    }
  }
  return static_cast<int>(code);
}
