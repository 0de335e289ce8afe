#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace aislewing {

/// SHA-256 of bytes fed in pieces, so a large file is hashed without being held whole.
///
/// Threading: one object is used by one thread at a time.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void Update(std::string_view bytes);
  /// The digest in lower-case hex (64 characters); the object then starts over.
  std::string FinishHex();

  /// The digest of `bytes` in lower-case hex.
  static std::string Hex(std::string_view bytes);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace aislewing
