// The system-wide lock of one resource: a named mutex of Boost.Interprocess (a
// POSIX named semaphore on Linux) whose existence is the lock. The name is
// "Qorvane_MOD_mutex_" + the program's file name + "_" + a keyed digest of
// the locked value, so that every module process with the same file name
// finds the lock of a resource by its name.
//
// A resource that the operation turns out to touch (the VM that a backup
// exports or a restore fills) has a lock of its own beside it, under the
// prefix "Qorvane_MOD_vm_mutex_": no value that names a resource or a record
// can produce that name, so the lock of a VM never meets the lock of a record
// or of a resource as the command line writes it.
//
// The names this process holds (the operation's own lock, and the lock of a
// resource the operation turns out to touch) are also kept in a form that a
// signal handler can remove (remove_held_lock), so that a shutdown that must
// end the process before its clean-up is done still leaves no lock behind.
//
// Thread-safety: a qv_module_mutex belongs to the thread that made it; the
// lock itself is between processes (exclusive creation of the name is the
// atomic step). The held name is removed at most once, whichever of the
// object's destructor and remove_held_lock comes first.
#pragma once

#include <array>
#include <memory>
#include <string>

#include <boost/interprocess/sync/named_mutex.hpp>

class qv_module_mutex {
 public:
  // Creates the named mutex `name` exclusively. Never throws: when the name
  // exists already, or the creation fails otherwise, a line goes to standard
  // error and is_created() stays false.
  explicit qv_module_mutex(std::string name);
  qv_module_mutex(const qv_module_mutex&) = delete;
  qv_module_mutex& operator=(const qv_module_mutex&) = delete;
  // Removes the name when this object created it; otherwise removes nothing,
  // so a refused process never deletes another process's lock.
  ~qv_module_mutex();

  // True when this object created the named mutex.
  bool is_created() const;
  // The named mutex; empty when the creation failed.
  std::shared_ptr<boost::interprocess::named_mutex> get();

 private:
  std::shared_ptr<boost::interprocess::named_mutex> named_mutex_;
  bool created_ = false;
  std::string mutex_name_;
};

namespace qv_resource_lock {

// The first 8 bytes of `digest`, each as a lower-case hexadecimal number
// without leading zero (one digit below 16), joined without separator.
std::string digest_text(const std::array<unsigned char, 32>& digest);

// "Qorvane_MOD_mutex_" + last path component of `program_name` + "_" +
// digest_text(HMAC-SHA-256 of `value` keyed with `identifier_key`).
std::string lock_name(const std::string& program_name, const std::string& identifier_key,
                      const std::string& value);

// The same with the prefix "Qorvane_MOD_vm_mutex_": the name of the lock of a
// resource that an operation touches (lock_touched_resource).
std::string touched_lock_name(const std::string& program_name, const std::string& identifier_key,
                              const std::string& value);

// Removes the name of every lock this process holds, unless it is gone
// already. Async-signal-safe: for a signal handler that ends the process
// before the locks' owners could drop them. True when it removed a name.
bool remove_held_lock() noexcept;

}  // namespace qv_resource_lock
