/*
 * Checks how update files are read and verified, from the outer JSON through the token's shape,
 * signature and payload down to version numbers and the key table. Most token cases start from one
 * good payload, change a member or a segment, and ask the verifier whether it still accepts the
 * result. Keys are generated on each run, so no expected value may depend on their ids or their
 * order.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/UpdatePayload.hpp"
#include "host/UpdateSigningKey.hpp"
#include "host/UpdateVerifier.hpp"

namespace aislewing::host {
namespace {

using aislewing::test::Base64;
using aislewing::test::Base64Url;
using aislewing::test::SigningKey;

// Well formed as a SHA-256 text, being 64 hexadecimal digits; no file with this hash is needed.
const std::string Hash64(64, 'a');

// The payload members of a good update file, as raw JSON values; cases replace or drop some.
using Members = std::vector<std::pair<std::string, std::string>>;
// Values are pasted into the JSON as they stand, so strings carry their own quotes. That lets a
// case change a member's type as well, such as size from 1000 to "big".
Members GoodMembers(const SigningKey& key) {
  return {{"v", "1"},
          {"kid", "\"" + key.Id() + "\""},
          {"product", "\"aislewing\""},
          {"channel", "\"stable\""},
          {"version", "\"1.2.3\""},
          {"url", "\"https://updates.example/Aislewing-1.2.3-x64.msi\""},
          {"size", "1000"},
          {"sha256", "\"" + Hash64 + "\""},
          {"published", "\"2026-05-01T10:00:00+00:00\""},
          {"notes", "[\"Faster maps\",null]"}};
}

// Applies the changes in order, each one removing the member of that exact name before adding the
// new value at the end, so a replaced member never appears twice. Names compare case-sensitively
// here: adding PRODUCT leaves product in place unless the case drops it too.
std::string PayloadJson(Members members, const Members& changes) {
  for (const auto& [name, value] : changes) {
    // A named capture: clang 14 cannot capture a structured binding.
    std::erase_if(members,
                  [&changed = name](const auto& member) { return member.first == changed; });
    // The marker has no quotes and is not valid JSON, so it cannot clash with a real value.
    if (value != "<drop>") members.emplace_back(name, value);
  }
  std::string json = "{";
  for (const auto& [name, value] : members) {
    // A size above 1 means a member already follows the opening brace, so a comma is due.
    if (json.size() > 1) json += ',';
    json += "\"" + name + "\":" + value;
  }
  return json + "}";
}

// The verifier knows key_ alone; other_ makes signatures that are sound but come from a key
// outside its table.
class UpdateVerifierTest : public ::testing::Test {
 protected:
  SigningKey key_;
  SigningKey other_;
  // Members are built in declaration order, so key_ has to stay above this line.
  UpdateVerifier verifier_{{key_.PublicText()}};

  std::string Token(const Members& changes = {}) const {
    return key_.Token(PayloadJson(GoodMembers(key_), changes));
  }
};

TEST_F(UpdateVerifierTest, AcceptsAGoodTokenWithEveryMember) {
  // The blanks and the line break around the token must not matter.
  const auto payload = verifier_.Verify("  " + Token() + "\n", "stable");
  ASSERT_TRUE(payload.has_value());
  EXPECT_EQ(payload->V, 1);
  EXPECT_EQ(payload->Kid, key_.Id());
  EXPECT_EQ(payload->Version, "1.2.3");
  EXPECT_EQ(payload->Url, "https://updates.example/Aislewing-1.2.3-x64.msi");
  EXPECT_EQ(payload->Size, 1000);
  EXPECT_EQ(payload->Sha256, Hash64);
  EXPECT_EQ(payload->Published, DateTimeOffset::FromParts(2026, 5, 1, 10, 0, 0, 0, 0));
  ASSERT_TRUE(payload->Notes.has_value());
  // A null note stays in the list as an empty entry; it is neither dropped nor a reason to refuse
  // the file.
  EXPECT_THAT(*payload->Notes,
              ::testing::ElementsAre(std::optional<std::string>("Faster maps"), std::nullopt));
  EXPECT_EQ(payload->Parsed(), (UpdateVersion{1, 2, 3}));
}

TEST_F(UpdateVerifierTest, PayloadChecks) {
  struct Case {
    const char* Name;
    Members Changes;
    bool Accepted;
  };
  const std::vector<Case> cases = {
      {"v as a string", {{"v", "\"1\""}}, true},
      {"v 2", {{"v", "2"}}, false},
      {"v missing", {{"v", "<drop>"}}, false},
      {"member names in any case", {{"product", "<drop>"}, {"PRODUCT", "\"aislewing\""}}, true},
      {"kid missing", {{"kid", "<drop>"}}, false},
      {"kid unknown", {{"kid", "\"0123456789abcdef\""}}, false},
      {"product capitalised", {{"product", "\"Aislewing\""}}, false},
      {"other channel", {{"channel", "\"beta\""}}, false},
      {"version with two parts", {{"version", "\"1.2\""}}, false},
      {"version with four parts", {{"version", "\"1.2.3.4\""}}, false},
      {"http to an ordinary host", {{"url", "\"http://updates.example/a.msi\""}}, false},
      {"http to 127.0.0.1", {{"url", "\"http://127.0.0.1:8080/a.msi\""}}, true},
      {"http to 127.8.9.10", {{"url", "\"http://127.8.9.10/a.msi\""}}, true},
      {"http to localhost", {{"url", "\"http://LocalHost/a.msi\""}}, true},
      {"http to ::1", {{"url", "\"http://[::1]:9/a.msi\""}}, true},
      {"http to a name that starts like 127.0.0.1",
       {{"url", "\"http://127.0.0.1.evil.example/x\""}},
       false},
      {"http to a wildcard-address name", {{"url", "\"http://127.0.0.1.nip.io:8080/x\""}}, false},
      {"http to 127.0.0.1evil", {{"url", "\"http://127.0.0.1evil/x\""}}, false},
      {"http to [::1] with a suffix", {{"url", "\"http://[::1].x/x\""}}, false},
      {"http to localhost with a suffix", {{"url", "\"http://localhost.evil.example/x\""}}, false},
      {"http to 127.1", {{"url", "\"http://127.1/x\""}}, false},
      {"http to a v4-mapped 127.0.0.1", {{"url", "\"http://[::ffff:127.0.0.1]/x\""}}, false},
      {"http to 128.0.0.1", {{"url", "\"http://128.0.0.1/x\""}}, false},
      {"http with loopback user info", {{"url", "\"http://127.0.0.1@evil.example/x\""}}, false},
      {"http to localhost with user info and port", {{"url", "\"http://u@localhost:8/x\""}}, true},
      {"http to 127.0.0.1 with a query", {{"url", "\"http://127.0.0.1?x\""}}, true},
      {"https to a name that starts like 127.0.0.1",
       {{"url", "\"https://127.0.0.1.cdn.example/x\""}},
       true},
      {"HTTPS in capitals", {{"url", "\"HTTPS://updates.example/a.msi\""}}, true},
      {"file to localhost", {{"url", "\"file://localhost/tmp/a.msi\""}}, false},
      {"ftp to loopback", {{"url", "\"ftp://127.0.0.1/a.msi\""}}, false},
      {"relative address", {{"url", "\"/a.msi\""}}, false},
      {"url missing", {{"url", "<drop>"}}, false},
      {"size 0", {{"size", "0"}}, false},
      {"size negative", {{"size", "-5"}}, false},
      {"size not a number", {{"size", "\"big\""}}, false},
      {"sha256 of 63", {{"sha256", "\"" + std::string(63, 'a') + "\""}}, false},
      {"sha256 of 65", {{"sha256", "\"" + std::string(65, 'a') + "\""}}, false},
      {"sha256 with g", {{"sha256", "\"" + std::string(63, 'a') + "g\""}}, false},
      {"sha256 upper case", {{"sha256", "\"" + std::string(64, 'F') + "\""}}, true},
      {"a member parsed is ignored", {{"parsed", "\"9.9.9\""}}, true},
      {"notes null", {{"notes", "null"}}, true},
  };
  for (const auto& c : cases) {
    // Each changed payload is signed afresh with key_, so the signature fits and a refusal comes
    // from the payload's content.
    EXPECT_EQ(verifier_.Verify(Token(c.Changes), "stable").has_value(), c.Accepted) << c.Name;
  }
}

TEST_F(UpdateVerifierTest, TokenShapeAndSignature) {
  const std::string good = Token();
  // Base64url has no full stop, so the first one is the boundary between the two segments.
  const auto dot = good.find('.');
  const std::string payload = good.substr(0, dot);
  const std::string signature = good.substr(dot + 1);
  // The payload still names key_'s id, so looking up the key succeeds and only the signature can
  // give the token away.
  const std::string byOther = other_.Token(PayloadJson(GoodMembers(key_), {}));
  // Signed properly with key_ below, so that the refusal is due to the null payload and not to a
  // bad signature.
  const std::string nullPayload = Base64Url("null");
  struct Case {
    const char* Name;
    std::optional<std::string> Token;
  };
  // A 64-byte signature is 86 characters here; cutting 4 leaves 82, which decode to 61 bytes, too
  // few for r and s.
  const std::vector<Case> cases = {
      {"none", std::nullopt},
      {"empty", ""},
      {"no full stop", payload + signature},
      {"three segments", good + ".x"},
      {"empty payload", "." + signature},
      {"empty signature", payload + "."},
      {"payload padded", payload + "==" + "." + signature},
      {"signature truncated", payload + "." + signature.substr(0, signature.size() - 4)},
      {"signature not base64", payload + ".!!!!"},
      {"payload not base64", "a*b." + signature},
      {"payload not JSON", Base64Url("{nope") + "." + signature},
      {"payload null", nullPayload + "." + Base64Url(key_.Sign(nullPayload))},
      {"signed by a key not in the table", byOther},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(verifier_.Verify(c.Token, "stable").has_value()) << c.Name;
  }
  // Standard base64 characters and padding in the signature segment still decode.
  std::string standardSignature = signature;
  // Undoes the base64url alphabet; the loop below then pads 86 characters to 88. Only the
  // signature may be respelled like this, since the payload segment's exact characters are what
  // was signed.
  for (char& ch : standardSignature) ch = ch == '-' ? '+' : ch == '_' ? '/' : ch;
  while (standardSignature.size() % 4 != 0) standardSignature += '=';
  EXPECT_TRUE(verifier_.Verify(payload + "." + standardSignature, "stable").has_value());
  // A token for another channel than the configured one.
  EXPECT_FALSE(verifier_.Verify(good, "beta").has_value());
}

TEST(UpdateVerifierKeys, KeyIdsAndTable) {
  SigningKey a;
  SigningKey b;
  // The id is the start of the lower-case hexadecimal SHA-256 of the DER key.
  EXPECT_EQ(UpdateVerifier::KeyId("abc"), "ba7816bf8f01cfea");
  // The first key is given twice and must be listed once.
  const UpdateVerifier twice({a.PublicText(), b.PublicText(), a.PublicText()});
  std::vector<std::string> expected = {a.Id(), b.Id()};
  // KeyIds gives its ids sorted, while the order of two random keys changes from run to run.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(twice.KeyIds(), expected);

  const UpdateVerifier builtIn(
      {std::string(UpdateVerifier::TrustedKeys[0]), std::string(UpdateVerifier::TrustedKeys[1])});
  // The built-in keys keep the ids signed update files name.
  EXPECT_EQ(builtIn.KeyIds(), (std::vector<std::string>{"db8edaa14cc1cb5a", "e40837ab4fbeb996"}));

  // A valid key text cut short is no key.
  const std::string cut = a.PublicText().substr(0, 60);
  // Each key text fails at a different stage: this one is not base64, the next decodes to bytes
  // that are no key.
  EXPECT_THROW(UpdateVerifier({"not base64!"}), UpdateKeyError);
  EXPECT_THROW(UpdateVerifier({Base64("not a key")}), UpdateKeyError);
  // 60 characters are whole base64 groups and decode to 45 bytes, so it is the DER structure that
  // ends too early.
  EXPECT_THROW(UpdateVerifier({cut}), UpdateKeyError);
  // A sound key on the wrong curve: it decodes without trouble, yet the table takes P-256 only.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> p384(
      EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384"), EVP_PKEY_free);
  unsigned char* der = nullptr;
  const int length = i2d_PUBKEY(p384.get(), &der);
  const std::string p384Text = Base64(
      std::string_view(reinterpret_cast<const char*>(der), static_cast<std::size_t>(length)));
  OPENSSL_free(der);
  EXPECT_THROW(UpdateVerifier({p384Text}), UpdateKeyError);
}

TEST(UpdateFile, ExtractUpdate) {
  // An empty result stands for every failure: broken JSON, a top level that is no object, or an
  // update member that is missing or not a string. The name must match in case, and blanks around
  // the token are kept, which Verify tolerates.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"update":"abc.def","other":1})", "abc.def"},
      {R"({"update":"  abc.def  "})", "  abc.def  "},
      {R"({"Update":"abc.def"})", ""},
      {R"({"update":5})", ""},
      {R"(["abc.def"])", ""},
      {R"("abc.def")", ""},
      {"not json", ""},
      {R"({"update":"a.b",})", ""},
      {"", ""},
  };
  for (const auto& [text, token] : cases) EXPECT_EQ(ExtractUpdate(text), token) << text;
}

TEST(UpdateFile, ParseVersion) {
  // Exactly three parts are needed, each allowing blanks around it and a plus sign. A part must
  // fit a signed 32-bit integer, so 2147483647 passes and 2147483648 gives no version instead of
  // wrapping round.
  const std::vector<std::pair<std::string, std::optional<UpdateVersion>>> cases = {
      {"1.2.3", UpdateVersion{1, 2, 3}},
      {" 1.2.3", UpdateVersion{1, 2, 3}},
      {"+1.2.3", UpdateVersion{1, 2, 3}},
      {"1. 2 .3\t", UpdateVersion{1, 2, 3}},
      {"2147483647.0.0", UpdateVersion{2147483647, 0, 0}},
      {"2147483648.0.0", std::nullopt},
      {"1.2", std::nullopt},
      {"1.2.3.4", std::nullopt},
      {"-1.2.3", std::nullopt},
      {"1..3", std::nullopt},
      {"1.2.x", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, version] : cases) {
    EXPECT_EQ(UpdatePayload::ParseVersion(text), version) << text;
  }
  // A payload without a version gives no version either.
  EXPECT_EQ(UpdatePayload::ParseVersion(std::optional<std::string>()), std::nullopt);
  // Parts compare as numbers: 10 is above 9, although as text "1.10.0" would sort before "1.9.9".
  EXPECT_GT(*UpdatePayload::ParseVersion("1.10.0"), *UpdatePayload::ParseVersion("1.9.9"));
}

}  // namespace
}  // namespace aislewing::host
