/*
 * Wraps one OpenSSL digest context that is kept ready for input: the constructor and FinishHex
 * both start it, Update feeds it, and Hex runs the whole cycle on a temporary object.
 */
#include "common/Sha256.hpp"

#include <openssl/evp.h>

#include <stdexcept>

namespace aislewing {

struct Sha256::State {
  EVP_MD_CTX* Context = nullptr;
};

namespace {

void Begin(EVP_MD_CTX* context) {
  if (EVP_DigestInit_ex(context, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 is not available");
  }
}

}  // namespace

Sha256::Sha256() : state_(std::make_unique<State>()) {
  state_->Context = EVP_MD_CTX_new();
  if (state_->Context == nullptr) throw std::bad_alloc();
  Begin(state_->Context);
}

Sha256::~Sha256() { EVP_MD_CTX_free(state_->Context); }

void Sha256::Update(std::string_view bytes) {
  // An empty view may carry a null data pointer; skipping it leaves the digest unchanged.
  if (bytes.empty()) return;
  if (EVP_DigestUpdate(state_->Context, bytes.data(), bytes.size()) != 1) {
    throw std::runtime_error("SHA-256 update failed");
  }
}

std::string Sha256::FinishHex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(state_->Context, digest, &length) != 1) {
    throw std::runtime_error("SHA-256 final step failed");
  }
  // A finalised context takes no more input until it is initialised again.
  Begin(state_->Context);
  static constexpr char Digits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    // High nibble first, so byte 0xA3 becomes "a3".
    hex += Digits[digest[i] >> 4];
    hex += Digits[digest[i] & 0x0F];
  }
  return hex;
}

std::string Sha256::Hex(std::string_view bytes) {
  Sha256 hash;
  hash.Update(bytes);
  return hash.FinishHex();
}

}  // namespace aislewing
