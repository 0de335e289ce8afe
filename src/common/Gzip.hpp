#pragma once

#include <cstddef>
#include <iosfwd>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace aislewing {

/// Raised when compressed data is corrupt or inflates past its cap.
class InvalidDataError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// Inflates a gzip stream (several concatenated members allowed) from an istream, in chunks.
class GzipReader {
 public:
  explicit GzipReader(std::istream& in);
  ~GzipReader();
  GzipReader(const GzipReader&) = delete;
  GzipReader& operator=(const GzipReader&) = delete;

  /// Reads up to `size` inflated bytes; returns 0 at the end. Throws InvalidDataError on corrupt
  /// data. A stream cut off mid-member ends quietly after the last complete bytes when
  /// `tolerateTruncation` is set (a recording interrupted by a crash), else throws.
  std::size_t Read(char* data, std::size_t size);
  /// Reads one line without its '\n' (and without a trailing '\r'); false at the end. Throws
  /// InvalidDataError "Line longer than N bytes" for a line longer than `maxBytes`, holding at
  /// most one chunk more than that.
  bool ReadLine(std::string& line, std::size_t maxBytes = std::string::npos);
  /// Whether the compressed stream ended inside a member (only with truncation tolerated; known
  /// once the reading reached the end).
  bool Truncated() const;

  void SetTolerateTruncation(bool tolerate) { tolerateTruncation_ = tolerate; }

 private:
  struct State;
  std::unique_ptr<State> state_;
  bool tolerateTruncation_ = false;
};

/// Deflates into an ostream as one gzip member.
class GzipWriter {
 public:
  explicit GzipWriter(std::ostream& out, int level = 6);
  /// Finishes the member when Finish was not called; never throws.
  ~GzipWriter();
  GzipWriter(const GzipWriter&) = delete;
  GzipWriter& operator=(const GzipWriter&) = delete;

  void Write(std::string_view data);
  /// Pushes everything written so far to the stream (sync flush), so that a reader sees it.
  void Flush();
  void Finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

std::string GzipCompress(std::string_view data, int level = 6);
/// Throws InvalidDataError when the data is corrupt or inflates past `maxBytes`.
std::string GzipDecompress(std::string_view data, std::size_t maxBytes);

}  // namespace aislewing
