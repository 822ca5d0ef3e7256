#include "module_framework/resource_lock.h"

#include <iostream>
#include <utility>

#include <boost/interprocess/exceptions.hpp>

#include "common/utils/hmac_sha256.h"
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
