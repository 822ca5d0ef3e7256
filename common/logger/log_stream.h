// One log message: QvLogStream(QvLogLvl::Error) << "text" << std::endl;
//
// The message collects its text with <<; its destructor (the emitter) hands
// the whole text to the chosen destinations of log_destinations.h. Where
// messages go is configured once at start-up through the static members:
//
//   QvLogStream::set_default_loggers(QvDestination::File(path), QvDestination::Stdout());
//   QvLogStream::set_log_level_logger(QvLogLvl::Error, QvDestination::File(path),
//                                     QvDestination::Stdout());
//
// Routing (in the destructor):
//   - a level sharing no bit with global_log_level_ (InfoMask: Error, Warning,
//     Info), or logging disabled: written nowhere;
//   - destinations given to the constructor: only those;
//   - else the first per-mask entry (ascending key) sharing a bit with the
//     level decides: an empty list, or no such entry, selects the default
//     list; otherwise that entry and every later matching non-empty entry
//     receive the message, in key order;
//   - when the default list is selected but empty, a standard-output
//     destination made for this message alone receives it.
// Every destination receives the same text; a destination's result is
// ignored and its exceptions are caught, so the others still receive it.
//
// Thread-safety: messages may be built and emitted on any thread. The static
// configuration is not locked: set it up before the first message and only
// read it afterwards.
#pragma once

#include <map>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "common/logger/log_destinations.h"
#include "common/logger/log_levels.h"

class QvLogStream {
 public:
  using LoggerList = std::vector<std::unique_ptr<QvDestination::QvLogger>>;

  // A message at `level`; `loggers` (owning pointers), when given, are this
  // message's only destinations. Writes the tag part (when tag_ is set) and
  // the level name followed by ": ".
  template <typename... Loggers>
  explicit QvLogStream(QvLogLvl::Level level, Loggers&&... loggers) : level_(level) {
    (loggers_.emplace_back(std::forward<Loggers>(loggers)), ...);
    write_prefix();
  }

  QvLogStream(const QvLogStream&) = delete;
  QvLogStream& operator=(const QvLogStream&) = delete;

  // The emitter; never throws.
  ~QvLogStream();

  // Appends `value` with its standard text insertion.
  template <typename T>
  QvLogStream& operator<<(const T& value) {
    stream_ << value;
    return *this;
  }

  // Applies a manipulator (std::endl appends a line end).
  QvLogStream& operator<<(std::ostream& (*manipulator)(std::ostream&));

  // Replaces the default destination list by `loggers`, in order.
  template <typename... Loggers>
  static void set_default_loggers(Loggers&&... loggers) {
    default_loggers_.clear();
    (default_loggers_.emplace_back(std::forward<Loggers>(loggers)), ...);
  }

  // Sets the destination list of the mask whose value is `level` (inserting
  // the entry or replacing its list).
  template <typename... Loggers>
  static void set_log_level_logger(QvLogLvl::Level level, Loggers&&... loggers) {
    LoggerList& list = log_level_mask_default_loggers_[static_cast<QvLogLvl::MaskLevel>(level)];
    list.clear();
    (list.emplace_back(std::forward<Loggers>(loggers)), ...);
  }

 protected:
  // The process-wide configuration (see the top of this file).
  static std::map<QvLogLvl::MaskLevel, LoggerList> log_level_mask_default_loggers_;
  static LoggerList default_loggers_;
  static std::string tag_;
  static unsigned global_log_level_;
  static bool m_logging_enabled;

 private:
  void write_prefix();

  std::stringstream stream_;
  QvLogLvl::Level level_;
  LoggerList loggers_;
};
