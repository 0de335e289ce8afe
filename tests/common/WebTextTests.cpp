/*
 * Checks HTML character references decoded to UTF-8, and SHA-256 digests in hex, both against
 * fixed expected strings.
 */
#include <gtest/gtest.h>

#include <string>

#include "common/HtmlEntities.hpp"
#include "common/Sha256.hpp"

namespace aislewing {
namespace {

TEST(HtmlEntities, DecodesAsHtmlReadsText) {
  struct Case {
    std::string Text;
    std::string Decoded;
  };
  // Numeric references that name no character, such as zero, a surrogate, a value above 0x10FFFF
  // or one too long for an integer, give U+FFFD. A reference with no digits stays as written.
  // &#150; becomes U+2013, while 0x81 has no Windows-1252 character and stays U+0081.
  const Case cases[] = {
      {"no references", "no references"},
      {"Fish &amp; chips", "Fish & chips"},
      {"&lt;b&gt;", "<b>"},
      {"&amp;lt;", "&lt;"},                        // decoded once
      {"caf&eacute; &Eacute;", "caf\xC3\xA9 \xC3\x89"},
      {"&NotEqualTilde;", "\xE2\x89\x82\xCC\xB8"},  // two code points
      {"&amp", "&"},                               // legacy name without ";"
      {"&ampx", "&x"},
      {"&notit;", "\xC2\xACit;"},                  // longest legacy name, rest kept
      {"&notin;", "\xE2\x88\x89"},
      {"&unknown; & &; &#; &#x;", "&unknown; & &; &#; &#x;"},
      {"&#65;&#x42;&#X43;&#68", "ABCD"},
      {"&#x1F600;", "\xF0\x9F\x98\x80"},
      {"&#0;", "\xEF\xBF\xBD"},
      {"&#xD800;", "\xEF\xBF\xBD"},
      {"&#x110000;", "\xEF\xBF\xBD"},
      {"&#99999999999999999999;", "\xEF\xBF\xBD"},
      {"&#150;&#128;&#x81;", "\xE2\x80\x93\xE2\x82\xAC\xC2\x81"},  // Windows-1252 places
      {"&AMP;&Amp;", "&&Amp;"},                                     // names are case-sensitive
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HtmlEntities::Decode(c.Text), c.Decoded) << c.Text;
  }
}

TEST(Sha256, KnownDigestsAndPiecesGiveTheSameResult) {
  EXPECT_EQ(Sha256::Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256::Hex("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Splitting "abc" into "a", "" and "bc" must not alter the digest; the empty piece adds nothing.
  // Finishing resets the object, so the second round sees only its own "abc".
  Sha256 hash;
  hash.Update("a");
  hash.Update("");
  hash.Update("bc");
  EXPECT_EQ(hash.FinishHex(), Sha256::Hex("abc"));
  hash.Update("abc");  // starts over after finishing
  EXPECT_EQ(hash.FinishHex(), Sha256::Hex("abc"));
}

}  // namespace
}  // namespace aislewing
