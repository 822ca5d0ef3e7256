/*
 * Wraps the process environment in free functions that turn failures of setenv and unsetenv into
 * exceptions, and in a class that ties one variable to an object's life. The static methods
 * forward to those functions, and the member overloads pass name_ to the static ones. An object
 * stores the name but not the value, so its reads go to the environment and see changes made
 * elsewhere.
 */
#include "common/utils/environment.h"

#include <cstdlib>
#include <stdexcept>

namespace qv_details_linux {
namespace {

std::string failure_text(const std::string& name, const char* what) {
  return "environment variable \"" + name + "\" " + what;
}

}  // namespace

void set_env_var(const std::string& name, const std::string& value, bool overwrite) {
  // Without overwrite, setenv leaves an existing variable as it is and still returns 0, so the
  // caller gets no exception.
  if (::setenv(name.c_str(), value.c_str(), overwrite ? 1 : 0) != 0) {
    throw std::runtime_error(failure_text(name, "set failure"));
  }
}

void unset_env_var(const std::string& name) {
  // Removing a name that is not set succeeds, so the destructor may follow an explicit unset().
  if (::unsetenv(name.c_str()) != 0) {
    throw std::runtime_error(failure_text(name, "unset failure"));
  }
}

std::string get_env_var(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  // A std::string must not be built from a null pointer, hence the test; unset and empty variables
  // look alike to the caller.
  return value == nullptr ? std::string() : std::string(value);
}

}  // namespace qv_details_linux

std::string EnvironmentVariable::getValue(const std::string& name) {
  return qv_details_linux::get_env_var(name);
}

void EnvironmentVariable::setValue(const std::string& name, const std::string& value) {
  qv_details_linux::set_env_var(name, value, true);
}

void EnvironmentVariable::unset(const std::string& name) { qv_details_linux::unset_env_var(name); }

EnvironmentVariable::EnvironmentVariable(const std::string& name) : EnvironmentVariable(name, "") {}

EnvironmentVariable::EnvironmentVariable(const std::string& name, const std::string& value)
    : name_(name) {
  setValue(name_, value);
}

EnvironmentVariable::~EnvironmentVariable() {
  // Destructors are noexcept by default, so an exception leaving this one would end the process.
  try {
    unset();
  } catch (...) {
    // A name that could be set can always be unset.
  }
}

std::string EnvironmentVariable::getName() const { return name_; }

std::string EnvironmentVariable::getValue() const { return getValue(name_); }

void EnvironmentVariable::setValue(const std::string& value) { setValue(name_, value); }

void EnvironmentVariable::unset() { unset(name_); }
