#include "module_framework/resource_lock.h"

#include <unistd.h>

#include <atomic>
#include <cstring>
#include <iostream>
#include <utility>

#include <boost/filesystem/path.hpp>
#include <boost/interprocess/exceptions.hpp>

#include "common/logger/log_stream.h"
#include "common/utils/hmac_sha256.h"
#include "common/utils/main_config.h"
#include "common/utils/signal_guard.h"
#include "module_framework/module_universal.h"

namespace bip = boost::interprocess;

namespace {

// The lock this process created last, as the path of its semaphore file, so
// that remove_held_lock() needs nothing but unlink(2). A POSIX named semaphore
// "/<name>" lives in /dev/shm as "sem.<name>".
constexpr char kSemaphoreDir[] = "/dev/shm/sem.";
char g_held_path[512];
// The object that created the published name; only the main thread (which
// creates and drops locks) touches it.
const qv_module_mutex* g_held_owner = nullptr;
std::atomic<bool> g_held{false};
static_assert(std::atomic<bool>::is_always_lock_free);

void publish_held(const qv_module_mutex* owner, const std::string& name) {
  g_held.store(false);
  g_held_owner = nullptr;
  if (sizeof kSemaphoreDir + name.size() > sizeof g_held_path) return;
  std::memcpy(g_held_path, kSemaphoreDir, sizeof kSemaphoreDir - 1);
  std::memcpy(g_held_path + sizeof kSemaphoreDir - 1, name.c_str(), name.size() + 1);
  g_held_owner = owner;
  g_held.store(true);
}

// For `owner` about to drop its name: false when its name is not the
// published one (the owner removes it itself), true when it is (removed here,
// or already by remove_held_lock).
bool release_published(const qv_module_mutex* owner, const std::string& name) {
  if (g_held_owner != owner) return false;
  g_held_owner = nullptr;
  if (g_held.exchange(false)) bip::named_mutex::remove(name.c_str());
  return true;
}

}  // namespace

qv_module_mutex::qv_module_mutex(std::string name) : mutex_name_(std::move(name)) {
  try {
    named_mutex_ = std::make_shared<bip::named_mutex>(bip::create_only, mutex_name_.c_str());
    created_ = true;
    publish_held(this, mutex_name_);
  } catch (const bip::interprocess_exception& e) {
    std::cerr << "pg_mutex: can't create mutex: " << e.what() << std::endl;
  } catch (...) {
    std::cerr << "pg_mutex: error" << std::endl;
  }
}

qv_module_mutex::~qv_module_mutex() {
  if (created_) {
    // The name goes first: closing the semaphore frees memory, which on the
    // signal thread may wait for an allocator lock of the held main thread.
    if (!release_published(this, mutex_name_)) bip::named_mutex::remove(mutex_name_.c_str());
    named_mutex_.reset();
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

bool remove_held_lock() noexcept {
  if (!g_held.exchange(false)) return false;
  return unlink(g_held_path) == 0;
}

}  // namespace qv_resource_lock

namespace {

const char* const kLockResourceHandling = "bool QvModuleUniversal::lock_resource_handling(const string&)";

}  // namespace

bool QvModuleUniversal::lock_resource_handling(const std::string& resource) {
  // From the creation of the name until the handle is stored where the
  // shutdown finds it, no signal may hold this thread: the name would stay
  // behind, and the signal thread would read a half-stored handle.
  qv_utils_common::SignalGuard guard;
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

void QvModuleUniversal::unlock_resource_handling() {
  qv_utils_common::SignalGuard guard;
  resource_mutex.reset();
}
