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

// The locks this process holds (the operation's own, and the one of a
// resource it turns out to touch), each as the path of its semaphore file, so
// that remove_held_lock() needs nothing but unlink(2). A POSIX named semaphore
// "/<name>" lives in /dev/shm as "sem.<name>".
constexpr char kSemaphoreDir[] = "/dev/shm/sem.";
struct HeldName {
  char path[512];
  // The object that created the name; only the main thread (which creates
  // and drops locks) touches it. Null: the slot is free.
  const qv_module_mutex* owner = nullptr;
  // Set once `path` is complete; whoever clears it removes the name.
  std::atomic<bool> held{false};
};
constexpr std::size_t kHeldSlots = 4;
HeldName g_held[kHeldSlots];
static_assert(std::atomic<bool>::is_always_lock_free);

void publish_held(const qv_module_mutex* owner, const std::string& name) {
  if (sizeof kSemaphoreDir + name.size() > sizeof g_held[0].path) return;
  for (HeldName& slot : g_held) {
    if (slot.owner != nullptr) continue;
    slot.held.store(false);
    std::memcpy(slot.path, kSemaphoreDir, sizeof kSemaphoreDir - 1);
    std::memcpy(slot.path + sizeof kSemaphoreDir - 1, name.c_str(), name.size() + 1);
    slot.owner = owner;
    slot.held.store(true);
    return;
  }
  // No free slot: the owner still removes its name when it is dropped, only
  // an emergency end would leave it. The module holds at most two locks.
}

// For `owner` about to drop its name: false when its name is not published
// (the owner removes it itself), true when it is (removed here, or already by
// remove_held_lock).
bool release_published(const qv_module_mutex* owner, const std::string& name) {
  for (HeldName& slot : g_held) {
    if (slot.owner != owner) continue;
    slot.owner = nullptr;
    if (slot.held.exchange(false)) bip::named_mutex::remove(name.c_str());
    return true;
  }
  return false;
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

bool qv_module_mutex::is_created() const { return created_; }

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

namespace {

std::string prefixed_name(const char* prefix, const std::string& program_name,
                          const std::string& identifier_key, const std::string& value) {
  const std::string program_file = boost::filesystem::path(program_name).filename().string();
  return prefix + program_file + "_" +
         digest_text(qv_utils_common::hmac_sha256(identifier_key, value));
}

}  // namespace

std::string lock_name(const std::string& program_name, const std::string& identifier_key,
                      const std::string& value) {
  return prefixed_name("Qorvane_MOD_mutex_", program_name, identifier_key, value);
}

std::string touched_lock_name(const std::string& program_name, const std::string& identifier_key,
                              const std::string& value) {
  return prefixed_name("Qorvane_MOD_vm_mutex_", program_name, identifier_key, value);
}

bool remove_held_lock() noexcept {
  bool removed = false;
  for (HeldName& slot : g_held) {
    if (slot.held.exchange(false) && unlink(slot.path) == 0) removed = true;
  }
  return removed;
}

}  // namespace qv_resource_lock

namespace {

const char* const kLockResourceHandling = "bool QvModuleUniversal::lock_resource_handling(const string&)";

}  // namespace

bool QvModuleUniversal::take_resource_lock(std::unique_ptr<qv_module_mutex>& held,
                                           const std::string& resource, bool touched) {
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
  const std::string name =
      touched ? qv_resource_lock::touched_lock_name(options_.program_name, key, resource)
              : qv_resource_lock::lock_name(options_.program_name, key, resource);

  try {
    // A lock held before goes first, so that its name never blocks the new one.
    held.reset();
    held = std::make_unique<qv_module_mutex>(name);
    if (held->is_created() && held->get()->try_lock()) return true;
  } catch (const bip::interprocess_exception& e) {
    QvLogStream(QvLogLvl::Error) << kLockResourceHandling << ": can't create mutex: " << e.what()
                                 << std::endl;
    return false;
  }
  QvLogStream(QvLogLvl::Info) << "Can't run more than one task on the resource: '" << resource
                              << "' at the same time" << std::endl;
  return false;
}

bool QvModuleUniversal::lock_resource_handling(const std::string& resource) {
  return take_resource_lock(resource_mutex, resource);
}

bool QvModuleUniversal::lock_touched_resource(const std::string& resource) {
  if (!options_.single_operation_per_resource) return true;
  return take_resource_lock(touched_resource_mutex, resource, true);
}

void QvModuleUniversal::unlock_resource_handling() {
  qv_utils_common::SignalGuard guard;
  touched_resource_mutex.reset();
  resource_mutex.reset();
}
