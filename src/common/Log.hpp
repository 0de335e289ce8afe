#pragma once

#include <array>
#include <atomic>
#include <concepts>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <span>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/DateTimeOffset.hpp"
#include "common/NumberFormat.hpp"

namespace aislewing {

class Clock;

enum class LogLevel { Trace, Debug, Information, Warning, Error, Critical, None };

/// The level's name as written in configuration ("Information").
std::string_view LogLevelName(LogLevel level);
/// The level's four-letter word in log lines: "trce", "dbug", "info", "warn", "fail", "crit".
std::string_view LogLevelWord(LogLevel level);
std::ostream& operator<<(std::ostream& os, LogLevel level);
/// Reads a level name, ignoring case; false when it is none of the names.
bool TryParseLogLevel(std::string_view text, LogLevel& level);

/// One rendered log call as the sinks receive it.
struct LogEntry {
  LogLevel Level = LogLevel::Information;
  std::string Category;
  /// The message template rendered with its arguments; control characters of arguments escaped.
  std::string Message;
  /// The text of the exception given with the call: type, message and inner exceptions.
  std::optional<std::string> ExceptionText;
  /// When the call was made, in UTC.
  DateTimeOffset Timestamp;

  friend bool operator==(const LogEntry&, const LogEntry&) = default;
  friend std::ostream& operator<<(std::ostream& os, const LogEntry& entry);
};

/// A destination of log entries.
///
/// Threading: Write is called on the logging thread, possibly from several threads at once;
/// each sink serialises its own output.
class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void Write(const LogEntry& entry) = 0;
};

/// Echoes entries to standard error, one line each: "info Category: message" followed by
/// " | " and the exception text when there is one.
class StandardErrorSink final : public LogSink {
 public:
  void Write(const LogEntry& entry) override;

 private:
  std::mutex mutex_;
};

/// The sinks and minimum level shared by loggers. The process uses Instance(); tests make their
/// own so that they see only their own entries.
///
/// Threading: every member may be called from any thread. The sink list is an immutable
/// snapshot swapped under mutex_; sinks are called with no lock held.
class LogManager {
 public:
  LogManager() = default;
  LogManager(const LogManager&) = delete;
  LogManager& operator=(const LogManager&) = delete;

  /// The process-wide manager; lives until the process ends so that late log calls are safe.
  static LogManager& Instance();

  /// Entries below this level are dropped before any formatting; Information by default.
  void SetMinimumLevel(LogLevel level) { minimumLevel_.store(level, std::memory_order_relaxed); }
  LogLevel MinimumLevel() const { return minimumLevel_.load(std::memory_order_relaxed); }
  /// False for None, levels below the minimum, or when there is no sink.
  bool IsEnabled(LogLevel level) const {
    return level != LogLevel::None && level >= MinimumLevel() &&
           sinkCount_.load(std::memory_order_relaxed) > 0;
  }

  void AddSink(std::shared_ptr<LogSink> sink);
  void RemoveSink(const std::shared_ptr<LogSink>& sink);

  /// The clock that stamps entries; nullptr (the default) for the machine's clock. The clock
  /// must outlive its use here.
  void SetClock(const Clock* clock) { clock_.store(clock, std::memory_order_release); }

  /// Stamps an entry and hands it to every sink (when the level is enabled).
  void Write(LogLevel level, std::string_view category, std::string message,
             std::optional<std::string> exceptionText);

 private:
  using SinkList = std::vector<std::shared_ptr<LogSink>>;

  std::atomic<LogLevel> minimumLevel_{LogLevel::Information};
  std::atomic<std::size_t> sinkCount_{0};
  std::atomic<const Clock*> clock_{nullptr};
  std::mutex mutex_;
  std::shared_ptr<const SinkList> sinks_ = std::make_shared<const SinkList>();
};

/// Escapes the control characters of untrusted text for the log: "\n", "\r", "\t", other C0 and
/// C1 controls and DEL as "\xNN", U+2028 and U+2029 as "\uNNNN"; malformed UTF-8 becomes U+FFFD.
std::string EscapeLogValue(std::string_view text);
/// As above, with the escaped text cut to at most `maxBytes`, for a line that must keep to a
/// bound in bytes whatever a client sent: the cut falls between whole characters and escapes,
/// and a cut text ends with "…(30000 bytes)", the length `text` had.
std::string EscapeLogValue(std::string_view text, std::size_t maxBytes);

/// A text argument of a log call written cut to `MaxBytes`, as EscapeLogValue(Text, MaxBytes).
struct CutLogValue {
  std::string_view Text;
  std::size_t MaxBytes = 0;
};

/// The full text of an exception: its type, ": ", its message, and " ---> " with the text of each
/// nested exception. Control characters of the messages are escaped, and each message is cut to
/// `maxMessageBytes` as EscapeLogValue cuts a text.
std::string DescribeException(const std::exception& error,
                              std::size_t maxMessageBytes = std::string_view::npos);

namespace detail::logging {

template <typename T>
concept Streamable = requires(std::ostream& os, const T& value) {
  os << value;
};

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

// Formats a number with a specifier taken from a template; a specifier that does not suit the
// number falls back to the plain form rather than losing the log line.
template <typename T>
std::string FormatLogNumber(T value, std::string_view formatText) {
  try {
    return FormatNumber(value, formatText);
  } catch (const std::invalid_argument&) {
    return FormatNumber(value);
  }
}

// The invariant culture's general date-time form: "MM/dd/yyyy HH:mm:ss zzz".
template <typename D>
std::string FormatLogDateTime(const D& value) {
  const auto parts = value.ToParts();
  const int offset = value.OffsetMinutes;
  const int offsetAbs = offset < 0 ? -offset : offset;
  char buffer[48];
  std::snprintf(buffer, sizeof buffer, "%02d/%02d/%04d %02d:%02d:%02d %c%02d:%02d", parts.Month,
                parts.Day, parts.Year, parts.Hour, parts.Minute, parts.Second,
                offset < 0 ? '-' : '+', offsetAbs / 60, offsetAbs % 60);
  return buffer;
}

template <typename T>
std::string FormatLogValue(const T& value, std::string_view formatText) {
  if constexpr (std::is_same_v<T, bool>) {
    return value ? "True" : "False";
  } else if constexpr (std::is_same_v<T, CutLogValue>) {
    return EscapeLogValue(value.Text, value.MaxBytes);
  } else if constexpr (std::is_same_v<T, char>) {
    return EscapeLogValue(std::string_view(&value, 1));
  } else if constexpr (std::is_same_v<T, std::nullptr_t>) {
    return "(null)";
  } else if constexpr (std::is_pointer_v<T> && std::is_convertible_v<T, std::string_view>) {
    return value == nullptr ? "(null)" : EscapeLogValue(value);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return EscapeLogValue(std::string_view(value));
  } else if constexpr (std::is_same_v<T, std::filesystem::path>) {
    return EscapeLogValue(value.string());
  } else if constexpr (std::is_integral_v<T>) {
    return FormatLogNumber(value, formatText);
  } else if constexpr (std::is_floating_point_v<T>) {
    return FormatLogNumber(static_cast<double>(value), formatText);
  } else if constexpr (std::is_same_v<T, DateTimeOffset>) {
    return FormatLogDateTime(value);
  } else if constexpr (IsOptional<T>::value) {
    return value ? FormatLogValue(*value, formatText) : "(null)";
  } else if constexpr (Streamable<T>) {
    std::ostringstream os;
    os << value;
    return EscapeLogValue(os.str());
  } else if constexpr (std::is_enum_v<T>) {
    return FormatLogNumber(static_cast<std::underlying_type_t<T>>(value), formatText);
  } else {
    static_assert(Streamable<T>, "a log argument needs an operator<<");
  }
}

}  // namespace detail::logging

/// One argument of a log call, formatted only when the entry is written.
class LogArgument {
 public:
  template <typename T>
  LogArgument(const T& value)  // NOLINT(google-explicit-constructor): built from call arguments
      : value_(static_cast<const void*>(&value)), format_(&FormatAs<T>) {}

  std::string Format(std::string_view formatText) const { return format_(value_, formatText); }

 private:
  template <typename T>
  static std::string FormatAs(const void* value, std::string_view formatText) {
    if constexpr (std::is_array_v<T>) {
      return detail::logging::FormatLogValue(
          static_cast<const std::remove_extent_t<T>*>(*static_cast<const T*>(value)), formatText);
    } else {
      return detail::logging::FormatLogValue(*static_cast<const T*>(value), formatText);
    }
  }

  const void* value_;
  std::string (*format_)(const void*, std::string_view);
};

/// Renders a message template: each "{Name}" or "{Name:format}" takes the next argument by
/// position (numbers formatted by FormatNumber); "{{" and "}}" stand for braces. A placeholder
/// without an argument is left as written; arguments without a placeholder are ignored.
std::string RenderLogTemplate(std::string_view messageTemplate, std::span<const LogArgument> args);

/// Writes entries of one category, e.g. Logger log("Aislewing.Sim.SimHub").
///
/// Threading: every member may be called from any thread. A call below the manager's minimum
/// level returns before formatting anything.
class Logger {
 public:
  explicit Logger(std::string category, LogManager& manager = LogManager::Instance())
      : category_(std::move(category)), manager_(&manager) {}

  const std::string& Category() const { return category_; }
  bool IsEnabled(LogLevel level) const { return manager_->IsEnabled(level); }

  template <typename... Args>
  void Log(LogLevel level, std::string_view messageTemplate, const Args&... args) const {
    if (!manager_->IsEnabled(level)) return;
    const std::array<LogArgument, sizeof...(Args)> argv{LogArgument(args)...};
    manager_->Write(level, category_, RenderLogTemplate(messageTemplate, argv), std::nullopt);
  }

  template <typename... Args>
  void Log(LogLevel level, const std::exception& error, std::string_view messageTemplate,
           const Args&... args) const {
    if (!manager_->IsEnabled(level)) return;
    const std::array<LogArgument, sizeof...(Args)> argv{LogArgument(args)...};
    manager_->Write(level, category_, RenderLogTemplate(messageTemplate, argv),
                    DescribeException(error));
  }

  /// Writes a message rendered already (RenderLogTemplate), for a caller that weighs the text
  /// before it decides to write it; `exceptionText` as DescribeException gives it.
  void WriteRendered(LogLevel level, std::string message,
                     std::optional<std::string> exceptionText = std::nullopt) const {
    manager_->Write(level, category_, std::move(message), std::move(exceptionText));
  }

  template <typename... Args>
  void Trace(std::string_view messageTemplate, const Args&... args) const {
    Log(LogLevel::Trace, messageTemplate, args...);
  }
  template <typename... Args>
  void Trace(const std::exception& error, std::string_view messageTemplate,
             const Args&... args) const {
    Log(LogLevel::Trace, error, messageTemplate, args...);
  }
  template <typename... Args>
  void Debug(std::string_view messageTemplate, const Args&... args) const {
    Log(LogLevel::Debug, messageTemplate, args...);
  }
  template <typename... Args>
  void Debug(const std::exception& error, std::string_view messageTemplate,
             const Args&... args) const {
    Log(LogLevel::Debug, error, messageTemplate, args...);
  }
  template <typename... Args>
  void Info(std::string_view messageTemplate, const Args&... args) const {
    Log(LogLevel::Information, messageTemplate, args...);
  }
  template <typename... Args>
  void Info(const std::exception& error, std::string_view messageTemplate,
            const Args&... args) const {
    Log(LogLevel::Information, error, messageTemplate, args...);
  }
  template <typename... Args>
  void Warn(std::string_view messageTemplate, const Args&... args) const {
    Log(LogLevel::Warning, messageTemplate, args...);
  }
  template <typename... Args>
  void Warn(const std::exception& error, std::string_view messageTemplate,
            const Args&... args) const {
    Log(LogLevel::Warning, error, messageTemplate, args...);
  }
  template <typename... Args>
  void Error(std::string_view messageTemplate, const Args&... args) const {
    Log(LogLevel::Error, messageTemplate, args...);
  }
  template <typename... Args>
  void Error(const std::exception& error, std::string_view messageTemplate,
             const Args&... args) const {
    Log(LogLevel::Error, error, messageTemplate, args...);
  }
  template <typename... Args>
  void Critical(std::string_view messageTemplate, const Args&... args) const {
    Log(LogLevel::Critical, messageTemplate, args...);
  }
  template <typename... Args>
  void Critical(const std::exception& error, std::string_view messageTemplate,
                const Args&... args) const {
    Log(LogLevel::Critical, error, messageTemplate, args...);
  }

 private:
  std::string category_;
  LogManager* manager_;
};

}  // namespace aislewing
