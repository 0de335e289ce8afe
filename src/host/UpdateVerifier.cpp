/*
 * Turns an update token, a base64url payload and signature joined by a dot, into a payload that
 * the update code can act on. The constructor parses the public keys once and files them under an
 * id derived from their bytes; Verify picks the key the payload names, checks the signature over
 * the payload text, and then checks the signed fields. ExtractUpdate gets the token out of the
 * downloaded JSON first. Bad input gives an empty result, whereas a bad key throws UpdateKeyError.
 */
#include "host/UpdateVerifier.hpp"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <cstddef>
#include <cstdint>

#include "common/JsonBind.hpp"
#include "common/JsonReader.hpp"
#include "common/Sha256.hpp"
#include "common/Text.hpp"

namespace aislewing::host {

// Two P-256 update-signing public keys; their private halves are kept off this repository.
const std::array<std::string_view, 2> UpdateVerifier::TrustedKeys = {
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAE6eU9QJCgHRP7mYikOCIKWw/kbnJ+lPUKoEJcAYXqNHbLVGax3RRtLFK6"
    "FpuduwfKAN27c2L3Y8gKa5uB/jDcgw==",
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAE2kuviDgVEyki1M1gy30wXD6FpmG2QIsoL7tgnlBjSunOe0ggxoIu9Jbk"
    "5ucX+EjkMkRSkP2QgkzdxKFPoXqwJQ==",
};

// Owns one OpenSSL key handle. keys_ holds it through unique_ptr, so the handle is freed exactly
// once, also when the constructor throws midway.
struct UpdateVerifier::Key {
  EVP_PKEY* Value = nullptr;
  ~Key() { EVP_PKEY_free(Value); }
};

namespace {

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

bool IsBase64Space(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// The r‖s signature in the DER form OpenSSL verifies; none unless it is 64 bytes.
std::optional<std::string> SignatureToDer(std::string_view raw) {
  if (raw.size() != 64) return std::nullopt;
  const auto* bytes = reinterpret_cast<const unsigned char*>(raw.data());
  ECDSA_SIG* sig = ECDSA_SIG_new();
  if (sig == nullptr) return std::nullopt;
  // Each half is a big-endian 32-byte integer. DER drops leading zeros and adds a zero byte when
  // the top bit is set, so the encoded length varies although the input is always 64 bytes.
  BIGNUM* r = BN_bin2bn(bytes, 32, nullptr);
  BIGNUM* s = BN_bin2bn(bytes + 32, 32, nullptr);
  // ECDSA_SIG_set0 takes ownership of r and s only on success. On failure they must be freed here;
  // afterwards ECDSA_SIG_free releases them along with sig.
  if (r == nullptr || s == nullptr || ECDSA_SIG_set0(sig, r, s) != 1) {
    BN_free(r);
    BN_free(s);
    ECDSA_SIG_free(sig);
    return std::nullopt;
  }
  // A null pointer makes i2d_ECDSA_SIG allocate the buffer itself, hence OPENSSL_free below.
  unsigned char* der = nullptr;
  const int length = i2d_ECDSA_SIG(sig, &der);
  ECDSA_SIG_free(sig);
  if (length <= 0) return std::nullopt;
  std::string out(reinterpret_cast<const char*>(der), static_cast<std::size_t>(length));
  OPENSSL_free(der);
  return out;
}

bool VerifySignature(EVP_PKEY* key, std::string_view signed_text, std::string_view raw) {
  const auto der = SignatureToDer(raw);
  if (!der) return false;
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  if (context == nullptr) return false;
  bool valid = false;
  if (EVP_DigestVerifyInit(context, nullptr, EVP_sha256(), nullptr, key) == 1) {
    // OpenSSL returns 1 for a match, 0 for a mismatch and possibly a negative value for an error,
    // so a plain truth test would accept errors.
    valid =
        EVP_DigestVerify(context, reinterpret_cast<const unsigned char*>(der->data()), der->size(),
                         reinterpret_cast<const unsigned char*>(signed_text.data()),
                         signed_text.size()) == 1;
  }
  EVP_MD_CTX_free(context);
  return valid;
}

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

UpdateVerifier::UpdateVerifier(const std::vector<std::string>& keys) {
  for (const auto& text : keys) {
    const auto der = DecodeBase64(text);
    if (!der) throw UpdateKeyError("An update key is not valid base64.");
    const auto* cursor = reinterpret_cast<const unsigned char*>(der->data());
    auto key = std::make_unique<Key>();
    key->Value = d2i_PUBKEY(nullptr, &cursor, static_cast<long>(der->size()));
    // d2i_PUBKEY moves the cursor past what it parsed; requiring it to reach the end rejects keys
    // followed by extra bytes.
    const bool whole = key->Value != nullptr &&
                       cursor == reinterpret_cast<const unsigned char*>(der->data()) + der->size();
    char group[64] = {};
    std::size_t group_length = 0;
    if (!whole || EVP_PKEY_is_a(key->Value, "EC") != 1 ||
        EVP_PKEY_get_group_name(key->Value, group, sizeof group, &group_length) != 1 ||
        std::string_view(group, group_length) != "prime256v1") {
      throw UpdateKeyError("An update key is not a P-256 public key.");
    }
    // The id comes from the DER bytes, so whitespace in the base64 text does not change it, and a
    // key listed twice takes one entry.
    keys_[KeyId(*der)] = std::move(key);
  }
}

UpdateVerifier::~UpdateVerifier() = default;

std::string UpdateVerifier::KeyId(std::string_view der) {
  return Sha256::Hex(der).substr(0, 16);
}

std::optional<std::string> UpdateVerifier::DecodeBase64(std::string_view text) {
  std::string symbols;
  symbols.reserve(text.size());
  for (const char c : text) {
    if (!IsBase64Space(c)) symbols += c;
  }
  if (symbols.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  // At most two padding signs are stripped. A third stays among the symbols and fails the alphabet
  // lookup.
  while (padding < 2 && padding < symbols.size() && symbols[symbols.size() - 1 - padding] == '=') {
    ++padding;
  }
  std::string out;
  out.reserve(symbols.size() / 4 * 3);
  std::uint32_t bits = 0;
  int count = 0;
  for (std::size_t i = 0; i < symbols.size() - padding; ++i) {
    const int value = Base64Value(symbols[i]);
    if (value < 0) return std::nullopt;
    bits = (bits << 6) | static_cast<std::uint32_t>(value);
    if (++count == 4) {
      out += static_cast<char>(bits >> 16);
      out += static_cast<char>(bits >> 8);
      out += static_cast<char>(bits);
      bits = 0;
      count = 0;
    }
  }
  // Three symbols hold 18 bits, of which the low 2 are dropped: "TWE=" gives 79236, then 77 and
  // 97, "Ma". Two symbols hold 12 bits and drop 4: "TQ==" gives 1232, then 77, "M". One leftover
  // symbol cannot occur, since the length is a multiple of four and at most two signs were
  // removed.
  if (count == 3) {
    out += static_cast<char>(bits >> 10);
    out += static_cast<char>(bits >> 2);
  } else if (count == 2) {
    out += static_cast<char>(bits >> 4);
  }
  return out;
}

std::optional<std::string> UpdateVerifier::DecodeBase64Url(std::string_view text) {
  std::string standard(text);
  std::replace(standard.begin(), standard.end(), '-', '+');
  std::replace(standard.begin(), standard.end(), '_', '/');
  // Restores the padding that base64url omits: 6 characters get 2 signs, 8 get none thanks to the
  // outer remainder. A length of 5 gets 3, which DecodeBase64 refuses.
  standard.append((4 - standard.size() % 4) % 4, '=');
  return DecodeBase64(standard);
}

bool UpdateVerifier::IsAllowedDownloadUrl(std::string_view url) {
  const auto parsed = boost::urls::parse_uri(url);
  if (!parsed || !parsed->has_authority()) return false;
  const std::string scheme = Text::ToLowerInvariant(parsed->scheme());
  if (parsed->encoded_host().empty()) return false;
  if (scheme == "https") return true;
  if (scheme != "http") return false;
  // Plain http is trusted on the exact host only. The parser reads a leading IPv4 literal or
  // bracketed address as the whole host and the rest ("127.0.0.1.evil.example") as a path,
  // where the network library sees another host: the authority must be all the text up to the
  // path, query or fragment.
  std::string_view rest = url.substr(url.find("//") + 2);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (rest != parsed->encoded_authority()) return false;
  switch (parsed->host_type()) {
    case boost::urls::host_type::ipv4:
      return parsed->host_ipv4_address().to_bytes()[0] == 127;
    case boost::urls::host_type::ipv6:
      return parsed->host_ipv6_address().is_loopback();
    case boost::urls::host_type::name:
      return Text::EqualsOrdinalIgnoreCase(parsed->encoded_host(), "localhost");
    default:
      return false;
  }
}

std::optional<UpdatePayload> UpdateVerifier::Verify(const std::optional<std::string>& token,
                                                    std::string_view channel) const {
  if (!token) return std::nullopt;
  const std::string_view trimmed = Text::Trim(*token);
  const std::size_t dot = trimmed.find('.');
  if (dot == std::string_view::npos || trimmed.find('.', dot + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  const std::string_view payload_text = trimmed.substr(0, dot);
  const std::string_view signature_text = trimmed.substr(dot + 1);
  if (payload_text.empty() || signature_text.empty()) return std::nullopt;

  std::optional<UpdatePayload> payload;
  std::optional<std::string> signature;
  const auto payload_json = DecodeBase64Url(payload_text);
  if (!payload_json) return std::nullopt;
  // The payload must be parsed before its signature is checked, because the key id is inside it.
  // Until VerifySignature succeeds, use only V and Kid.
  try {
    payload = FromJson<std::optional<UpdatePayload>>(*payload_json);
  } catch (const JsonError&) {
    return std::nullopt;
  }
  signature = DecodeBase64Url(signature_text);
  if (!signature) return std::nullopt;

  if (!payload || payload->V != 1 || !payload->Kid) return std::nullopt;
  const auto key = keys_.find(*payload->Kid);
  if (key == keys_.end()) return std::nullopt;
  // The signature covers the encoded text as received, not the decoded JSON, so re-encoding the
  // payload here would break the match.
  if (!VerifySignature(key->second->Value, payload_text, *signature)) return std::nullopt;
  if (payload->Product != "aislewing") return std::nullopt;
  // Binds the payload to the requested channel; otherwise a validly signed update for one channel
  // would be accepted on another.
  if (payload->Channel != channel) return std::nullopt;
  if (!payload->Parsed()) return std::nullopt;
  if (!payload->Url || !IsAllowedDownloadUrl(*payload->Url)) return std::nullopt;
  if (payload->Size <= 0) return std::nullopt;
  if (!payload->Sha256 || payload->Sha256->size() != 64 ||
      !std::all_of(payload->Sha256->begin(), payload->Sha256->end(), IsHexDigit)) {
    return std::nullopt;
  }
  return payload;
}

std::vector<std::string> UpdateVerifier::KeyIds() const {
  std::vector<std::string> ids;
  for (const auto& entry : keys_) ids.push_back(entry.first);
  // Sorted so that the result does not depend on the order in which keys_ iterates.
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Malformed JSON, a non-object document and a missing or non-string "update" all give an empty
// string, which Verify rejects because it has no dot.
std::string ExtractUpdate(std::string_view text) {
  try {
    const JsonValue document = JsonReader::Parse(text);
    if (!document.IsObject()) return {};
    const JsonValue* update = document.AsObject().Find("update");
    if (update == nullptr || !update->IsString()) return {};
    return update->AsString();
  } catch (const JsonError&) {
    return {};
  }
}

}  // namespace aislewing::host
