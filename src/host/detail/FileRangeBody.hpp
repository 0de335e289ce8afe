#pragma once

// A response body that sends a range of an open file as the socket takes it.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/optional.hpp>
#include <cstdint>
#include <memory>
#include <utility>

namespace aislewing::host::detail {

/// An open file, closed with its last owner.
struct FileHandle {
  int Fd = -1;
  explicit FileHandle(int fd) : Fd(fd) {}
  ~FileHandle() {
    if (Fd >= 0) ::close(Fd);
  }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
};

/// A response body that sends `Length` bytes of an open file from `Offset`, read piece by piece
/// as the socket takes them (a whole map tile archive is never loaded at once).
struct FileRangeBody {
  struct value_type {
    std::shared_ptr<FileHandle> File;
    std::uint64_t Offset = 0;
    std::uint64_t Length = 0;
  };

  static std::uint64_t size(const value_type& body) { return body.Length; }

  class writer {
   public:
    using const_buffers_type = boost::asio::const_buffer;

    template <bool isRequest, class Fields>
    writer(const boost::beast::http::header<isRequest, Fields>&, const value_type& body)
        : body_(body) {}

    void init(boost::beast::error_code& ec) { ec = {}; }

    boost::optional<std::pair<const_buffers_type, bool>> get(boost::beast::error_code& ec) {
      ec = {};
      if (sent_ >= body_.Length) return boost::none;
      const auto amount =
          static_cast<std::size_t>(std::min<std::uint64_t>(buffer_.size(), body_.Length - sent_));
      const auto read =
          ::pread(body_.File->Fd, buffer_.data(), amount, static_cast<off_t>(body_.Offset + sent_));
      if (read <= 0) {
        // The file shrank or broke while it was sent; the connection is dropped.
        ec = boost::beast::errc::make_error_code(boost::beast::errc::io_error);
        return boost::none;
      }
      sent_ += static_cast<std::uint64_t>(read);
      return std::make_pair(const_buffers_type(buffer_.data(), static_cast<std::size_t>(read)),
                            sent_ < body_.Length);
    }

   private:
    const value_type& body_;
    std::uint64_t sent_ = 0;
    std::array<char, 32 * 1024> buffer_{};
  };
};

}  // namespace aislewing::host::detail
