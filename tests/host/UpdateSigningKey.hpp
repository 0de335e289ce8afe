/*
 * Plays the signing side of an update for the tests: it makes a fresh key pair, gives the public
 * half as base64 DER and turns payload text into a token. A token is the base64url payload, a full
 * stop and the base64url signature over that encoded payload, not over the raw JSON. Key text and
 * key id come from the same DER bytes.
 */
#pragma once

// A P-256 signing key made on the spot for update-file tests; the bridge's own code holds
// public keys only.

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <string_view>

#include "host/UpdateVerifier.hpp"

namespace aislewing::test {

inline std::string Base64(std::string_view bytes) {
  // EVP_EncodeBlock also writes a closing NUL, hence the extra byte that the resize drops: 64
  // bytes need 4 * 22 + 1 = 89 and leave 88.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                     reinterpret_cast<const unsigned char*>(bytes.data()),
                                     static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(length));
  return out;
}

inline std::string Base64Url(std::string_view bytes) {
  std::string out = Base64(bytes);
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return out;
}

// A P-256 key pair made for the test: signs tokens, gives its public key text and id.
class SigningKey {
 public:
  SigningKey() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), EVP_PKEY_free) {
    unsigned char* der = nullptr;
    // Given a null pointer, i2d_PUBKEY allocates the buffer itself, so it is copied and then
    // released with OPENSSL_free.
    const int length = i2d_PUBKEY(key_.get(), &der);
    der_.assign(reinterpret_cast<const char*>(der), static_cast<std::size_t>(length));
    OPENSSL_free(der);
  }
  std::string PublicText() const { return Base64(der_); }
  std::string Id() const { return host::UpdateVerifier::KeyId(der_); }

  // The r‖s signature of the text.
  std::string Sign(std::string_view text) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                    EVP_MD_CTX_free);
    EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, key_.get());
    std::size_t length = 0;
    const auto* data = reinterpret_cast<const unsigned char*>(text.data());
    // This call only reports the largest possible size; the next one signs and sets length to the
    // real size, so the parse below goes by length, not der.size().
    EVP_DigestSign(context.get(), nullptr, &length, data, text.size());
    std::string der(length, '\0');
    EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(der.data()), &length, data,
                   text.size());
    const auto* cursor = reinterpret_cast<const unsigned char*>(der.data());
    ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &cursor, static_cast<long>(length));
    std::string raw(64, '\0');
    // Padding to 32 bytes keeps r and s in fixed halves even when a number has leading zero bytes.
    // Both still belong to sig.
    BN_bn2binpad(ECDSA_SIG_get0_r(sig), reinterpret_cast<unsigned char*>(raw.data()), 32);
    BN_bn2binpad(ECDSA_SIG_get0_s(sig), reinterpret_cast<unsigned char*>(raw.data()) + 32, 32);
    ECDSA_SIG_free(sig);
    return raw;
  }

  std::string Token(std::string_view payloadJson) const {
    const std::string segment = Base64Url(payloadJson);
    return segment + "." + Base64Url(Sign(segment));
  }

 private:
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_{nullptr, EVP_PKEY_free};
  std::string der_;
};

/// The payload JSON of a good update file for `version`.
inline std::string PayloadFor(const SigningKey& key, const std::string& version,
                              const std::string& sha256, const std::string& channel) {
  // Values go in unescaped, so a quote or backslash in one would break the JSON.
  return R"({"v":1,"kid":")" + key.Id() + R"(","product":"aislewing","channel":")" + channel +
         R"(","version":")" + version +
         R"(","url":"https://updates.test/Aislewing.msi","size":1000,"sha256":")" + sha256 +
         R"(","notes":["Faster maps"]})";
}

}  // namespace aislewing::test
