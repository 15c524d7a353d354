/*
 * Checks the SERVE record's proof and its text. Prove must be HMAC-SHA256 and give one answer for
 * each way an empty key or message may be held. Proves must accept only the exact proof for a
 * secret that decodes to 32 bytes and a 16-byte challenge. JSON must write members in declaration
 * order, leave out sidecar and dirid when unset, and read back through ParsePublished. Parsing is
 * also checked for letter case, repeated and unknown names, and texts of the wrong shape.
 */
#include "quernhold/server/wire/published.h"

#include <gtest/gtest.h>

#include "quernhold/internal/encoding/encoding.h"

namespace quernhold::server::wire {
namespace {

namespace encoding = quernhold::internal::encoding;

// A 32-byte secret whose bytes are distinct and non-zero, so flipping one bit or cutting one byte
// gives a different secret.
std::string Secret() {
  std::string s(32, '\0');
  for (int i = 0; i < 32; i++) s[i] = static_cast<char>(i * 13 + 1);
  return s;
}

TEST(Prove, IsHMACSHA256) {
  // RFC 4231, test case 2.
  const std::string proof = Prove("Jefe", "what do ya want for nothing?");
  std::string hex;
  // Each proof byte becomes two lowercase hex digits, high nibble first, to match the expected
  // text.
  for (unsigned char c : proof) hex += "0123456789abcdef"[c >> 4], hex += "0123456789abcdef"[c & 15];
  EXPECT_EQ(hex, "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(Prove, EmptyKeyAndMessage) {
  // HMAC-SHA256 with an empty key over an empty message, however the empty
  // texts are held (a default view has no storage at all).
  const std::string want = encoding::HexDecode("b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad").value();
  // The default view, the empty string and the empty literal must all give the same proof.
  EXPECT_EQ(Prove(std::string_view(), std::string_view()), want);
  EXPECT_EQ(Prove(std::string(), std::string()), want);
  EXPECT_EQ(Prove("", ""), want);
  // An empty key over a message, and a key over an empty message.
  EXPECT_EQ(encoding::HexEncode(Prove(std::string_view(), "x")), encoding::HexEncode(Prove(std::string(), "x")));
  EXPECT_EQ(encoding::HexEncode(Prove("ab", std::string_view())),
            "4cc851fbf3709c421c9c7cddcd8cf29d9060d8e6e484d9fe8e9d36d95a14fe57");
}

TEST(Published, Proves) {
  const std::string secret = Secret();
  const std::string challenge(16, '\x42');
  // Proves takes the secret as the record stores it, unpadded base64url, while Prove takes the raw
  // bytes.
  Published p{.Protocol = 1, .Secret = encoding::Base64URLEncode(secret)};
  const std::string proof = Prove(secret, challenge);
  EXPECT_TRUE(p.Proves(challenge, proof));

  std::string wrong_secret = secret;
  // One bit flipped in the secret's last byte is enough to make the proof differ.
  wrong_secret[31] ^= 1;
  EXPECT_FALSE(p.Proves(challenge, Prove(wrong_secret, challenge)));
  std::string flipped = proof;
  flipped[0] ^= 0x80;
  // A proof that differs only in the top bit of its first byte is refused, so the comparison
  // covers the first byte too.
  EXPECT_FALSE(p.Proves(challenge, flipped));
  EXPECT_FALSE(p.Proves(std::string(16, '\x43'), proof));
  // A 15-byte challenge is refused even with a proof made over it, since the challenge must hold
  // 16 bytes.
  EXPECT_FALSE(p.Proves(challenge.substr(0, 15), Prove(secret, challenge.substr(0, 15))));
  EXPECT_FALSE(p.Proves(challenge, ""));                   // no proof
  EXPECT_FALSE(p.Proves(challenge, proof.substr(0, 31)));  // a short one
  // A proof one byte too long is refused: the whole proof must match, not just a prefix of it.
  EXPECT_FALSE(p.Proves(challenge, proof + "x"));

  // Secrets that do not decode to 32 bytes.
  for (const std::string& text : {encoding::Base64URLEncode(secret) + "=", encoding::Base64URLEncode(secret.substr(0, 31)),
                                  encoding::Base64URLEncode(secret + "!"), std::string("not base64!"), std::string()}) {
    // Padded, 31-byte, 33-byte, non-base64 and empty secrets each fail, even against the proof
    // made with the real secret.
    const Published q{.Secret = text};
    EXPECT_FALSE(q.Proves(challenge, proof)) << text;
  }
}

TEST(Published, JSON) {
  Published p{.Protocol = 1,
              .Server = "quernhold 1.0 <dev>",
              .PID = 4242,
              .Instance = "AAECAwQFBgcICQoLDA0ODw",
              .Secret = "c2VjcmV0",
              .Endpoints = {"unix:/run/q/server/sock", "tcp:127.0.0.1:7000"}};
  EXPECT_EQ(p.JSON(),
            "{\"protocol\":1,\"server\":\"quernhold 1.0 \\u003cdev\\u003e\",\"pid\":4242,"
            "\"instance\":\"AAECAwQFBgcICQoLDA0ODw\",\"secret\":\"c2VjcmV0\","
            "\"endpoints\":[\"unix:/run/q/server/sock\",\"tcp:127.0.0.1:7000\"]}\n");
  p.Sidecar = true;
  // DirID joins device and inode with a colon, and JSON places sidecar and dirid after endpoints.
  p.DirID = DirID(2049, 1835015);
  const std::string text = p.JSON();
  EXPECT_TRUE(text.ends_with(",\"sidecar\":true,\"dirid\":\"2049:1835015\"}\n")) << text;

  // The written text must read back to the same values, DirID included.
  Result<Published> back = ParsePublished(text);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(back->Protocol, 1);
  EXPECT_EQ(back->Server, p.Server);
  EXPECT_EQ(back->PID, 4242);
  EXPECT_EQ(back->Instance, p.Instance);
  EXPECT_EQ(back->Secret, p.Secret);
  EXPECT_EQ(back->Endpoints, p.Endpoints);
  EXPECT_TRUE(back->Sidecar);
  EXPECT_EQ(back->DirID, p.DirID);
}

TEST(Published, Parse) {
  // Names match regardless of case, the last one wins, others are ignored.
  Result<Published> p = ParsePublished(
      R"({"PROTOCOL":1,"secret":"a","Secret":"b","extra":{"x":[1]},"endpoints":["e"],"pid":7})");
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(p->Protocol, 1);
  EXPECT_EQ(p->Secret, "b");
  EXPECT_EQ(p->PID, 7);
  EXPECT_EQ(p->Endpoints, std::vector<std::string>{"e"});
  EXPECT_FALSE(p->Sidecar);
  EXPECT_EQ(p->DirID, "") << "a record of a server that does not tell it";

  // Each is refused: empty or unclosed text, a non-object, members of the wrong JSON type, a
  // non-integer protocol, and text after the object.
  for (const char* bad : {"", "{", "[1]", R"({"pid":"7"})", R"({"endpoints":"e"})", R"({"endpoints":[1]})",
                          R"({"sidecar":1})", R"({"dirid":2049})", R"({"protocol":1.5})", "{} x"}) {
    EXPECT_FALSE(ParsePublished(bad)) << bad;
  }
}

}  // namespace
}  // namespace quernhold::server::wire
