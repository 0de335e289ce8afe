#include "host/ClientBuild.hpp"

#include <exception>

#include "common/OutsideFile.hpp"

namespace aislewing::host {
namespace {

bool IsWordChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         u >= 0x80;
}

char Lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}

bool StartsWithIgnoreCase(std::string_view text, std::size_t at, std::string_view word) {
  if (at + word.size() > text.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (Lower(text[at + i]) != word[i]) return false;
  }
  return true;
}

/// `word` at `at` with a word boundary before it (word starts with a word character).
bool WordAt(std::string_view text, std::size_t at, std::string_view word) {
  return StartsWithIgnoreCase(text, at, word) && (at == 0 || !IsWordChar(text[at - 1]));
}

}  // namespace

// The tag is matched as the pattern <script\b[^>]*\btype="module"[^>]*\bsrc="([^"]+)"
// (ignoring case) would match it, without a regular expression engine: the attributes before
// src= cannot cross the tag's '>', greedy matching takes the last type="module" and the last
// src=" that still complete the match, and the path runs to the next quotation mark.
std::optional<std::string> ClientBuild::ParseModuleScript(std::string_view html) {
  for (std::size_t start = 0; start < html.size(); ++start) {
    if (html[start] != '<' || !StartsWithIgnoreCase(html, start + 1, "script")) continue;
    const std::size_t afterName = start + 7;
    if (afterName < html.size() && IsWordChar(html[afterName])) continue;
    const std::size_t tagEnd = std::min(html.find('>', afterName), html.size());
    std::optional<std::string> found;
    // Every src=" after the first type="module" can pair with it; the greedy match takes the last
    // one whose value has at least one character and a closing quote.
    std::size_t firstType = std::string_view::npos;
    for (std::size_t i = afterName; i < tagEnd; ++i) {
      if (WordAt(html, i, "type=\"module\"")) {
        firstType = i;
        break;
      }
    }
    if (firstType == std::string_view::npos) continue;
    for (std::size_t i = tagEnd; i-- > firstType + 13;) {
      if (!WordAt(html, i, "src=\"")) continue;
      const std::size_t valueStart = i + 5;
      const std::size_t quote = html.find('"', valueStart);
      if (quote == std::string_view::npos || quote == valueStart) continue;
      found = std::string(html.substr(valueStart, quote - valueStart));
      break;
    }
    if (!found) continue;
    if (found->size() >= 8 && found->starts_with("/assets/")) return found;
    return std::nullopt;
  }
  return std::nullopt;
}

void ClientBuild::SetRoot(std::optional<std::filesystem::path> root) {
  std::lock_guard lock(mutex_);
  root_ = std::move(root);
  cachedTime_.reset();
  cachedBuild_.reset();
}

std::optional<std::string> ClientBuild::Current() {
  std::lock_guard lock(mutex_);
  if (!root_) return std::nullopt;
  const auto index = *root_ / "index.html";
  std::error_code error;
  auto time = std::filesystem::last_write_time(index, error);
  // A missing file reads as a very old time: read once, fail, and keep no build.
  if (error) time = std::filesystem::file_time_type::min();
  if (cachedTime_ && *cachedTime_ == time) return cachedBuild_;
  cachedTime_ = time;
  // Read as an outside file: the publisher asks under this lock, so a FIFO or a device in the
  // page's place must not hold it, nor a huge file fill the memory.
  std::string text;
  try {
    text = ReadOutsideFile(index, MaxIndexBytes);
  } catch (const std::exception&) {
    return cachedBuild_;
  }
  cachedBuild_ = ParseModuleScript(text);
  return cachedBuild_;
}

}  // namespace aislewing::host
