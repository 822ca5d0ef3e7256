#include "module_framework/resource_lock.h"

#include <iostream>
#include <utility>

#include <boost/filesystem/path.hpp>
#include <boost/interprocess/exceptions.hpp>

#include "common/logger/log_stream.h"
#include "common/utils/hmac_sha256.h"
#include "common/utils/main_config.h"
#include "module_framework/module_universal.h"

namespace bip = boost::interprocess;

qv_module_mutex::qv_module_mutex(std::string name) : mutex_name_(std::move(name)) {
  try {
    named_mutex_ = std::make_shared<bip::named_mutex>(bip::create_only, mutex_name_.c_str());
    created_ = true;
  } catch (const bip::interprocess_exception& e) {
    std::cerr << "pg_mutex: can't create mutex: " << e.what() << std::endl;
  } catch (...) {
    std::cerr << "pg_mutex: error" << std::endl;
  }
}

qv_module_mutex::~qv_module_mutex() {
  if (created_) {
    named_mutex_.reset();
    bip::named_mutex::remove(mutex_name_.c_str());
  }
}

bool qv_module_mutex::is_created() { return created_; }

std::shared_ptr<bip::named_mutex> qv_module_mutex::get() { return named_mutex_; }

namespace qv_resource_lock {

std::string digest_text(const std::array<unsigned char, 32>& digest) {
  static const char kHex[] = "0123456789abcdef";
  std::string text;
  for (std::size_t i = 0; i < 8; ++i) {
    const unsigned char byte = digest[i];
    if (byte >= 16) text += kHex[byte >> 4];
    text += kHex[byte & 0x0f];
  }
  return text;
}

std::string lock_name(const std::string& program_name, const std::string& identifier_key,
                      const std::string& value) {
  const std::string program_file = boost::filesystem::path(program_name).filename().string();
  return "Qorvane_MOD_mutex_" + program_file + "_" +
         digest_text(qv_utils_common::hmac_sha256(identifier_key, value));
}

}  // namespace qv_resource_lock

namespace {

const char* const kLockResourceHandling = "bool QvModuleUniversal::lock_resource_handling(const string&)";

}  // namespace

bool QvModuleUniversal::lock_resource_handling(const std::string& resource) {
  // The key is the installation's, so that every module process of this
  // installation derives the same name for the same resource.
  std::string key;
  std::string error;
  if (!qv_utils_common::load_identifier_key(key, error)) {
    QvLogStream(QvLogLvl::Error) << kLockResourceHandling << ": " << error << std::endl;
    return false;
  }
  const std::string name = qv_resource_lock::lock_name(options_.program_name, key, resource);

  try {
    // A lock held before goes first, so that its name never blocks the new one.
    resource_mutex.reset();
    resource_mutex = std::make_unique<qv_module_mutex>(name);
    if (resource_mutex->is_created() && resource_mutex->get()->try_lock()) return true;
  } catch (const bip::interprocess_exception& e) {
    QvLogStream(QvLogLvl::Error) << kLockResourceHandling << ": can't create mutex: " << e.what()
                                 << std::endl;
    return false;
  }
  QvLogStream(QvLogLvl::Info) << "Can't run more than one task on the resource: '" << resource
                              << "' at the same time" << std::endl;
  return false;
}

void QvModuleUniversal::unlock_resource_handling() { resource_mutex.reset(); }
