#include "common/Gzip.hpp"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <istream>
#include <limits>
#include <new>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace aislewing {
namespace {

constexpr std::size_t ChunkBytes = 64 * 1024;
constexpr unsigned char GzipMagic1 = 0x1f;
constexpr unsigned char GzipMagic2 = 0x8b;

std::string ZlibMessage(const z_stream& stream, int code) {
  if (stream.msg != nullptr) return stream.msg;
  return "zlib error " + std::to_string(code);
}

/// Inflates gzip members one after another from a source of compressed bytes.
///
/// After a member ends, further input that starts with the gzip magic number is the next member;
/// anything else there ends the stream (trailing padding is ignored, as gzip tools do).
class Inflater {
 public:
  /// Fills a buffer with up to `size` compressed bytes; 0 when the input has ended.
  using Source = std::function<std::size_t(char* data, std::size_t size)>;

  explicit Inflater(Source source) : source_(std::move(source)) {
    if (inflateInit2(&stream_, 16 + MAX_WBITS) != Z_OK) throw std::bad_alloc();
  }
  ~Inflater() { inflateEnd(&stream_); }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  /// Inflates up to `size` bytes; returns how many, 0 only at the end. Input that ends inside a
  /// member is an error unless `tolerateTruncation`, when the stream ends after the last bytes
  /// that could be inflated.
  std::size_t Read(char* data, std::size_t size, bool tolerateTruncation) {
    std::size_t produced = 0;
    while (produced == 0 && size > 0 && !finished_) {
      if (!insideMember_ && !StartMember()) break;
      if (stream_.avail_in == 0 && Fill(1) == 0) {
        finished_ = true;
        truncated_ = true;
        if (tolerateTruncation) break;
        throw InvalidDataError("The gzip data ends in the middle of a member.");
      }
      const std::size_t room = std::min<std::size_t>(size, std::numeric_limits<uInt>::max());
      stream_.next_out = reinterpret_cast<Bytef*>(data);
      stream_.avail_out = static_cast<uInt>(room);
      const int code = inflate(&stream_, Z_NO_FLUSH);
      produced = room - stream_.avail_out;
      if (code == Z_STREAM_END) {
        insideMember_ = false;
      } else if (code == Z_MEM_ERROR) {
        throw std::bad_alloc();
      } else if (code != Z_OK && code != Z_BUF_ERROR) {
        finished_ = true;
        throw InvalidDataError("The gzip data is corrupt (" + ZlibMessage(stream_, code) + ").");
      }
    }
    return produced;
  }

  /// Whether the input ended inside a member.
  bool Truncated() const { return truncated_; }

 private:
  /// At a member boundary: true when a member starts here, false at the end of the stream.
  bool StartMember() {
    const std::size_t available = Fill(2);
    if (available == 0) {
      finished_ = true;  // clean end, also for empty input
      return false;
    }
    if (membersSeen_) {
      const bool magic =
          stream_.next_in[0] == GzipMagic1 && (available < 2 || stream_.next_in[1] == GzipMagic2);
      if (!magic) {
        finished_ = true;
        return false;
      }
      if (inflateReset(&stream_) != Z_OK) throw std::runtime_error("Couldn't reset zlib.");
    }
    membersSeen_ = true;
    insideMember_ = true;
    return true;
  }

  /// Tops the input up to at least `count` bytes unless the source ends; returns what is there.
  std::size_t Fill(std::size_t count) {
    while (stream_.avail_in < count && !sourceEnded_) {
      if (stream_.avail_in > 0 && stream_.next_in != buffer_.data()) {
        std::memmove(buffer_.data(), stream_.next_in, stream_.avail_in);
      }
      stream_.next_in = buffer_.data();
      const std::size_t got = source_(reinterpret_cast<char*>(buffer_.data()) + stream_.avail_in,
                                      buffer_.size() - stream_.avail_in);
      if (got == 0) sourceEnded_ = true;
      stream_.avail_in += static_cast<uInt>(got);
    }
    return stream_.avail_in;
  }

  Source source_;
  std::vector<Bytef> buffer_ = std::vector<Bytef>(ChunkBytes);
  z_stream stream_{};
  bool insideMember_ = false;
  bool membersSeen_ = false;
  bool finished_ = false;
  bool sourceEnded_ = false;
  bool truncated_ = false;
};

}  // namespace

// ---------------------------------------------------------------------------------------------

struct GzipReader::State {
  Inflater Inflate;
  std::string Pending;  ///< inflated bytes not yet handed out (line reading)
  std::size_t PendingAt = 0;

  explicit State(std::istream& in)
      : Inflate([&in](char* data, std::size_t size) -> std::size_t {
          in.read(data, static_cast<std::streamsize>(size));
          if (in.bad()) throw std::runtime_error("Couldn't read the gzip stream.");
          return static_cast<std::size_t>(in.gcount());
        }) {}
};

GzipReader::GzipReader(std::istream& in) : state_(std::make_unique<State>(in)) {}
GzipReader::~GzipReader() = default;

std::size_t GzipReader::Read(char* data, std::size_t size) {
  State& s = *state_;
  if (s.PendingAt < s.Pending.size()) {
    const std::size_t n = std::min(size, s.Pending.size() - s.PendingAt);
    s.Pending.copy(data, n, s.PendingAt);
    s.PendingAt += n;
    return n;
  }
  return s.Inflate.Read(data, size, tolerateTruncation_);
}

bool GzipReader::Truncated() const {
  return state_->Inflate.Truncated();
}

bool GzipReader::ReadLine(std::string& line, std::size_t maxBytes) {
  State& s = *state_;
  line.clear();
  bool any = false;
  while (true) {
    const std::size_t newline = s.Pending.find('\n', s.PendingAt);
    if (newline != std::string::npos) {
      line.append(s.Pending, s.PendingAt, newline - s.PendingAt);
      s.PendingAt = newline + 1;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.size() > maxBytes) {
        throw InvalidDataError("Line longer than " + std::to_string(maxBytes) + " bytes");
      }
      return true;
    }
    if (s.PendingAt < s.Pending.size()) any = true;
    line.append(s.Pending, s.PendingAt, std::string::npos);
    // Checked before more is inflated, so a line never holds more than a chunk past its cap.
    if (line.size() > maxBytes) {
      throw InvalidDataError("Line longer than " + std::to_string(maxBytes) + " bytes");
    }
    s.Pending.resize(ChunkBytes);
    s.PendingAt = 0;
    const std::size_t n = s.Inflate.Read(s.Pending.data(), s.Pending.size(), tolerateTruncation_);
    s.Pending.resize(n);
    if (n == 0) {
      if (!any) return false;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return true;  // the last line had no line feed
    }
  }
}

// ---------------------------------------------------------------------------------------------

struct GzipWriter::State {
  std::ostream& Out;
  z_stream Stream{};
  bool Finished = false;
  std::vector<char> Output = std::vector<char>(ChunkBytes);

  explicit State(std::ostream& out) : Out(out) {}
  ~State() { deflateEnd(&Stream); }

  void Run(const char* data, std::size_t size, int flush) {
    if (Finished) throw std::logic_error("The gzip member is already finished.");
    Stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    while (true) {
      const std::size_t piece = std::min<std::size_t>(size, std::numeric_limits<uInt>::max());
      Stream.avail_in = static_cast<uInt>(piece);
      int code = Z_OK;
      do {
        Stream.next_out = reinterpret_cast<Bytef*>(Output.data());
        Stream.avail_out = static_cast<uInt>(Output.size());
        code = deflate(&Stream, piece == size ? flush : Z_NO_FLUSH);
        if (code == Z_STREAM_ERROR) throw std::runtime_error("Couldn't compress the gzip data.");
        const std::size_t produced = Output.size() - Stream.avail_out;
        Out.write(Output.data(), static_cast<std::streamsize>(produced));
        if (!Out) throw std::runtime_error("Couldn't write the gzip stream.");
      } while (Stream.avail_out == 0 ||
               (flush == Z_FINISH && piece == size && code != Z_STREAM_END));
      size -= piece;
      if (size == 0) break;
    }
  }
};

GzipWriter::GzipWriter(std::ostream& out, int level) : state_(std::make_unique<State>(out)) {
  if (deflateInit2(&state_->Stream, level, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    throw std::invalid_argument("Couldn't start gzip compression at level " +
                                std::to_string(level) + ".");
  }
}

GzipWriter::~GzipWriter() {
  if (state_->Finished) return;
  try {
    Finish();
  } catch (...) {
    // The destructor must not throw; a caller who cares about the result calls Finish.
  }
}

void GzipWriter::Write(std::string_view data) {
  if (data.empty()) return;
  state_->Run(data.data(), data.size(), Z_NO_FLUSH);
}

void GzipWriter::Flush() {
  state_->Run(nullptr, 0, Z_SYNC_FLUSH);
  state_->Out.flush();
  if (!state_->Out) throw std::runtime_error("Couldn't write the gzip stream.");
}

void GzipWriter::Finish() {
  state_->Run(nullptr, 0, Z_FINISH);
  state_->Finished = true;
  state_->Out.flush();
  if (!state_->Out) throw std::runtime_error("Couldn't write the gzip stream.");
}

// ---------------------------------------------------------------------------------------------

std::string GzipCompress(std::string_view data, int level) {
  std::ostringstream out(std::ios::binary);
  GzipWriter writer(out, level);
  writer.Write(data);
  writer.Finish();
  return std::move(out).str();
}

std::string GzipDecompress(std::string_view data, std::size_t maxBytes) {
  std::size_t at = 0;
  Inflater inflater([&](char* out, std::size_t size) {
    const std::size_t n = std::min(size, data.size() - at);
    data.copy(out, n, at);
    at += n;
    return n;
  });
  // The size recorded in the data is never trusted: the result grows as it inflates.
  std::string result;
  std::vector<char> chunk(ChunkBytes);
  while (const std::size_t n = inflater.Read(chunk.data(), chunk.size(), false)) {
    if (n > maxBytes - result.size()) {
      throw InvalidDataError("The gzip data inflates past its limit of " +
                             std::to_string(maxBytes) + " bytes.");
    }
    result.append(chunk.data(), n);
  }
  return result;
}

}  // namespace aislewing
