/*
 * Collects one message in a string stream and delivers it when the object is destroyed. The
 * constructor writes the prefix, the << operators append, and the destructor filters by level,
 * picks the destination lists and writes the same text to each. The lists, tag and level filter
 * are static and shared by all messages.
 */
#include "common/logger/log_stream.h"

#include <unistd.h>

// Constructed in this order: the per-mask map, the default list, the tag.
std::map<QvLogLvl::MaskLevel, QvLogStream::LoggerList> QvLogStream::log_level_mask_default_loggers_;
QvLogStream::LoggerList QvLogStream::default_loggers_;
std::string QvLogStream::tag_;
unsigned QvLogStream::global_log_level_ = QvLogLvl::InfoMask;
bool QvLogStream::m_logging_enabled = true;

void QvLogStream::write_prefix() {
  if (!tag_.empty()) stream_ << tag_ << "[" << getpid() << "] ";
  stream_ << QvLogLvl::to_string(level_) << ": ";
}

QvLogStream& QvLogStream::operator<<(std::ostream& (*manipulator)(std::ostream&)) {
  manipulator(stream_);
  return *this;
}

QvLogStream::~QvLogStream() {
  // A destructor is noexcept by default, so an exception escaping from here would end the process.
  try {
    const unsigned level = static_cast<unsigned>(level_);
    if ((level & global_log_level_) == 0 || !m_logging_enabled) return;

    auto first_match = log_level_mask_default_loggers_.begin();
    while (first_match != log_level_mask_default_loggers_.end() &&
           (static_cast<unsigned>(first_match->first) & level) == 0) {
      ++first_match;
    }
    // The end test comes first because first_match may only be dereferenced when an entry matched.
    const bool use_default =
        first_match == log_level_mask_default_loggers_.end() || first_match->second.empty();

    if (loggers_.empty() && default_loggers_.empty() && use_default) {
      loggers_.push_back(QvDestination::Stdout());
    }

    const std::string text = stream_.str();
    auto write_to = [&text](const LoggerList& list) {
      for (const auto& logger : list) {
        try {
          logger->write_log(text);
        } catch (...) {
          // The line is lost for this destination only.
        }
      }
    };

    if (!loggers_.empty()) {
      write_to(loggers_);
    } else if (use_default) {
      write_to(default_loggers_);
    } else {
      // With entries for InfoMask (7) and DebugMask (15), an Info message (4) shares a bit with
      // both and goes to both lists.
      for (auto it = first_match; it != log_level_mask_default_loggers_.end(); ++it) {
        if ((static_cast<unsigned>(it->first) & level) != 0) write_to(it->second);
      }
    }
  } catch (...) {
    // Nothing leaves the emitter (memory exhaustion while copying the text).
  }
}
