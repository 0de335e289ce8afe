/*
 * Builds log text and passes finished entries to the registered sinks. RenderLogTemplate fills
 * placeholders, while EscapeLogValue and DescribeException turn values and exceptions into bounded
 * text without raw control characters. LogManager::Write drops disabled levels, stamps the time
 * and calls the sinks on the caller's thread, using a snapshot of the list taken under mutex_.
 * AddSink and RemoveSink replace that list instead of changing it, so a snapshot stays valid while
 * sinks come and go.
 */
#include "common/Log.hpp"

#include <cxxabi.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <typeinfo>

#include "common/Clock.hpp"
#include "common/Text.hpp"

namespace aislewing {

namespace {

// The position is the numeric value of the LogLevel: LogLevelName indexes with it and
// TryParseLogLevel casts it back, so the order must follow the enum.
constexpr std::array<std::string_view, 7> LevelNames = {
    "Trace", "Debug", "Information", "Warning", "Error", "Critical", "None"};

DateTimeOffset SystemUtcNow() {
  const auto sinceEpoch = std::chrono::system_clock::now().time_since_epoch();
  // Ticks are 100 ns long, ten million to a second, counted from the Unix epoch until
  // UnixEpochTicks is added.
  const auto ticks =
      std::chrono::duration_cast<std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>>(
          sinceEpoch);
  return {DateTimeOffset::UnixEpochTicks + ticks.count(), 0};
}

// Covers the control characters of ASCII and Latin-1 and the two Unicode line separators, which
// could otherwise split an entry over several lines.
bool NeedsEscape(char32_t c) {
  return c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F) || c == 0x2028 || c == 0x2029;
}

void AppendEscaped(std::string& out, char32_t c) {
  static constexpr char Hex[] = "0123456789abcdef";
  switch (c) {
    case '\n':
      out.append("\\n");
      return;
    case '\r':
      out.append("\\r");
      return;
    case '\t':
      out.append("\\t");
      return;
    default:
      break;
  }
  if (c < 0x100) {
    out.append("\\x");
    out.push_back(Hex[(c >> 4) & 0xF]);
    out.push_back(Hex[c & 0xF]);
  } else {
    out.append("\\u");
    for (int shift = 12; shift >= 0; shift -= 4) out.push_back(Hex[(c >> shift) & 0xF]);
  }
}

// Reads the dynamic type of the exception, not the static std::exception. When demangling fails,
// the mangled name is used.
std::string TypeName(const std::exception& error) {
  const char* mangled = typeid(error).name();
  int status = 0;
  char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string name = (status == 0 && demangled != nullptr) ? demangled : mangled;
  // __cxa_demangle allocates its result with malloc, so it is released with free, which also
  // accepts null.
  std::free(demangled);
  return name;
}

// Follows the chain of nested exceptions from the outermost inwards, giving text such as "Outer: a
// ---> Inner: b". The byte limit applies to each message separately, not to the whole chain.
void AppendException(std::string& out, const std::exception& error, std::size_t maxMessageBytes) {
  out.append(TypeName(error));
  out.append(": ");
  out.append(EscapeLogValue(error.what(), maxMessageBytes));
  try {
    // Does nothing when no exception is nested, which ends the recursion.
    std::rethrow_if_nested(error);
  } catch (const std::exception& inner) {
    out.append(" ---> ");
    AppendException(out, inner, maxMessageBytes);
  } catch (...) {
    out.append(" ---> (unknown exception)");
  }
}

}  // namespace

// A value outside the table reads as "Critical".
std::string_view LogLevelName(LogLevel level) {
  const auto index = static_cast<std::size_t>(level);
  return index < LevelNames.size() ? LevelNames[index] : "Critical";
}

// None has no word of its own and gives "crit", as does any unknown value.
std::string_view LogLevelWord(LogLevel level) {
  switch (level) {
    case LogLevel::Trace:
      return "trce";
    case LogLevel::Debug:
      return "dbug";
    case LogLevel::Information:
      return "info";
    case LogLevel::Warning:
      return "warn";
    case LogLevel::Error:
      return "fail";
    default:
      return "crit";
  }
}

std::ostream& operator<<(std::ostream& os, LogLevel level) {
  return os << LogLevelName(level);
}

// Accepts the full names in any letter case, "None" included, but not the short words of
// LogLevelWord. `level` is left untouched on failure.
bool TryParseLogLevel(std::string_view text, LogLevel& level) {
  for (std::size_t i = 0; i < LevelNames.size(); ++i) {
    if (Text::EqualsOrdinalIgnoreCase(text, LevelNames[i])) {
      level = static_cast<LogLevel>(i);
      return true;
    }
  }
  return false;
}

std::ostream& operator<<(std::ostream& os, const LogEntry& entry) {
  os << "LogEntry { Level = " << entry.Level << ", Category = " << entry.Category
     << ", Message = " << entry.Message << ", ExceptionText = ";
  if (entry.ExceptionText) {
    os << *entry.ExceptionText;
  } else {
    os << "null";
  }
  return os << ", Timestamp = " << entry.Timestamp.ToUnixMilliseconds() << " ms }";
}

void StandardErrorSink::Write(const LogEntry& entry) {
  std::string line;
  line.reserve(entry.Category.size() + entry.Message.size() + 16);
  line.append(LogLevelWord(entry.Level));
  line.push_back(' ');
  line.append(entry.Category);
  line.append(": ");
  line.append(entry.Message);
  if (entry.ExceptionText) {
    line.append(" | ");
    line.append(*entry.ExceptionText);
  }
  line.push_back('\n');
  // The line is complete before the lock is taken and goes out in one call, so threads sharing
  // this sink cannot mix their lines and hold the lock only for the write.
  std::lock_guard lock(mutex_);
  std::fwrite(line.data(), 1, line.size(), stderr);
}

LogManager& LogManager::Instance() {
  // Never destroyed: threads that outlive main's statics may still log.
  static LogManager* const instance = new LogManager();
  return *instance;
}

void LogManager::AddSink(std::shared_ptr<LogSink> sink) {
  std::lock_guard lock(mutex_);
  // Works on a copy, because a Write on another thread may be going through the current list
  // without the lock.
  auto next = std::make_shared<SinkList>(*sinks_);
  next->push_back(std::move(sink));
  sinkCount_.store(next->size(), std::memory_order_relaxed);
  sinks_ = std::move(next);
}

// Removes every entry for this sink; an unknown one changes nothing. A Write that took its
// snapshot earlier may still call the sink after this returns, and the snapshot keeps it alive
// until then.
void LogManager::RemoveSink(const std::shared_ptr<LogSink>& sink) {
  std::lock_guard lock(mutex_);
  auto next = std::make_shared<SinkList>(*sinks_);
  next->erase(std::remove(next->begin(), next->end(), sink), next->end());
  sinkCount_.store(next->size(), std::memory_order_relaxed);
  sinks_ = std::move(next);
}

void LogManager::Write(LogLevel level, std::string_view category, std::string message,
                       std::optional<std::string> exceptionText) {
  if (!IsEnabled(level)) return;
  const Clock* clock = clock_.load(std::memory_order_acquire);
  LogEntry entry{level, std::string(category), std::move(message), std::move(exceptionText),
                 clock != nullptr ? clock->UtcNow() : SystemUtcNow()};
  std::shared_ptr<const SinkList> sinks;
  {
    // The lock covers only the pointer copy. Sinks run outside it, so a slow one does not block
    // other threads here, and one that logs or changes the list does not deadlock on mutex_.
    std::lock_guard lock(mutex_);
    sinks = sinks_;
  }
  for (const auto& sink : *sinks) sink->Write(entry);
}

std::string EscapeLogValue(std::string_view text) {
  // With npos as the limit, nothing is ever cut.
  return EscapeLogValue(text, std::string_view::npos);
}

// Returns printable ASCII within the limit unchanged and decodes other text character by
// character. The limit counts output bytes, escapes included: "ab", a newline and "cd" with a
// limit of 3 stop after "ab", as the two-byte \n would make 4, and give "ab…(5 bytes)".
std::string EscapeLogValue(std::string_view text, std::size_t maxBytes) {
  const bool plain = std::none_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte >= 0x7F;
  });
  if (plain && text.size() <= maxBytes) return std::string(text);
  std::string out;
  if (plain) {
    out.assign(text.substr(0, maxBytes));
  } else {
    out.reserve(std::min(text.size(), maxBytes) + 8);
    bool cut = false;
    std::size_t pos = 0;
    while (pos < text.size()) {
      const std::size_t before = out.size();
      const char32_t c = Text::DecodeUtf8(text, pos);
      if (NeedsEscape(c)) {
        AppendEscaped(out, c);
      } else {
        Text::AppendUtf8(out, c);
      }
      // A character or escape goes whole or not at all.
      if (out.size() > maxBytes) {
        out.resize(before);
        cut = true;
        break;
      }
    }
    if (!cut) return out;
  }
  // Reached only when text was cut. The marker comes on top of maxBytes and tells the size of the
  // original text, not of the escaped one.
  out.append("\u2026(");
  out.append(std::to_string(text.size()));
  out.append(" bytes)");
  return out;
}

std::string DescribeException(const std::exception& error, std::size_t maxMessageBytes) {
  std::string out;
  AppendException(out, error, maxMessageBytes);
  return out;
}

// Placeholders take arguments by position; their names are not looked at. Doubled braces stand for
// one, so "{{a}}" gives "{a}", and a lone closing brace is kept. Surplus arguments are ignored,
// and a placeholder without an argument stays in the text as written.
std::string RenderLogTemplate(std::string_view messageTemplate, std::span<const LogArgument> args) {
  std::string out;
  out.reserve(messageTemplate.size() + 16 * args.size());
  std::size_t next = 0;  // index of the argument the next placeholder takes
  std::size_t pos = 0;
  while (pos < messageTemplate.size()) {
    const char c = messageTemplate[pos];
    if (c == '}') {
      const bool doubled = pos + 1 < messageTemplate.size() && messageTemplate[pos + 1] == '}';
      out.push_back('}');
      pos += doubled ? 2 : 1;
      continue;
    }
    if (c != '{') {
      out.push_back(c);
      ++pos;
      continue;
    }
    if (pos + 1 < messageTemplate.size() && messageTemplate[pos + 1] == '{') {
      out.push_back('{');
      pos += 2;
      continue;
    }
    const std::size_t close = messageTemplate.find('}', pos + 1);
    if (close == std::string_view::npos) {
      // An opening brace that is never closed is no placeholder, so the rest is copied as it
      // stands.
      out.append(messageTemplate.substr(pos));
      break;
    }
    const std::string_view placeholder = messageTemplate.substr(pos, close - pos + 1);
    const std::string_view inner = placeholder.substr(1, placeholder.size() - 2);
    // Splits at the first colon only, so "{At:HH:mm}" passes on the format "HH:mm".
    const std::size_t colon = inner.find(':');
    const std::string_view formatText =
        colon == std::string_view::npos ? std::string_view{} : inner.substr(colon + 1);
    if (next < args.size()) {
      out.append(args[next].Format(formatText));
    } else {
      out.append(placeholder);
    }
    ++next;
    pos = close + 1;
  }
  return out;
}

}  // namespace aislewing
