#pragma once

#include <array>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "host/UpdatePayload.hpp"

namespace aislewing::host {

/// A key text that is not standard base64 or not a P-256 public key (SubjectPublicKeyInfo).
class UpdateKeyError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// Accepts or rejects a signed update token: payload segment '.' signature segment, both
/// base64url; ECDSA P-256 over SHA-256 of the payload segment's text, signature as r followed
/// by s. Every check runs in a fixed order and a failing one yields none, without saying which.
///
/// Threading: the key table is built by the constructor and only read after; Verify may run on
/// any number of threads at once.
class UpdateVerifier {
 public:
  /// The public keys of the project's update-signing keys (base64 of the DER key).
  static const std::array<std::string_view, 2> TrustedKeys;

  /// Builds the key table; a later key with the same id replaces an earlier one.
  /// Throws UpdateKeyError for a key that is not valid base64 or not a P-256 public key.
  explicit UpdateVerifier(const std::vector<std::string>& keys);
  ~UpdateVerifier();
  UpdateVerifier(const UpdateVerifier&) = delete;
  UpdateVerifier& operator=(const UpdateVerifier&) = delete;

  /// The accepted payload, or none when any check fails.
  [[nodiscard]] std::optional<UpdatePayload> Verify(const std::optional<std::string>& token,
                                                    std::string_view channel) const;

  /// The key id: the first 16 lower-case hexadecimal characters of SHA-256 of the DER key.
  static std::string KeyId(std::string_view der);
  /// Standard base64 (white space skipped, padding required); none when malformed.
  static std::optional<std::string> DecodeBase64(std::string_view text);
  /// Base64url with padding optional, standard characters also accepted; none when malformed.
  static std::optional<std::string> DecodeBase64Url(std::string_view text);
  /// Whether `url` is an absolute https address, or an http address to a loopback host.
  static bool IsAllowedDownloadUrl(std::string_view url);

  /// Key ids in the table (for tests of the table's rules).
  [[nodiscard]] std::vector<std::string> KeyIds() const;

 private:
  struct Key;
  std::unordered_map<std::string, std::unique_ptr<Key>> keys_;
};

/// The signed token of an update file: the string member "update" of the root object (exact
/// name), or the empty text for anything else, including text that is not JSON.
std::string ExtractUpdate(std::string_view text);

}  // namespace aislewing::host
