// Environment variables of the process: read, set and unset by name, and an
// object that keeps one variable set for the length of a scope.
//
// Reads never fail: an unset variable reads as the empty string. Setting or
// unsetting a name that the system library refuses (empty, containing '=')
// throws std::runtime_error.
//
// Thread-safety: the environment is process-wide and unguarded; main thread
// only.
#pragma once

#include <string>

class EnvironmentVariable {
 public:
  // The value of `name`, or "" when it is not set.
  static std::string getValue(const std::string& name);
  // Sets `name` to `value`, replacing a former value. Throws
  // std::runtime_error "environment variable \"<name>\" set failure".
  static void setValue(const std::string& name, const std::string& value);
  // Removes `name`. Throws std::runtime_error
  // "environment variable \"<name>\" unset failure".
  static void unset(const std::string& name);

  // Sets `name` to `value` (or to "" with the first form) for the life of the
  // object; a failure throws as setValue does and no object exists.
  explicit EnvironmentVariable(const std::string& name);
  EnvironmentVariable(const std::string& name, const std::string& value);
  // Removes the variable. A value it had before the object was made is not
  // restored. Never throws.
  ~EnvironmentVariable();

  EnvironmentVariable(const EnvironmentVariable&) = delete;
  EnvironmentVariable& operator=(const EnvironmentVariable&) = delete;

  std::string getName() const;
  // The variable's current value in the environment.
  std::string getValue() const;
  void setValue(const std::string& value);
  void unset();

 private:
  const std::string name_;
};
