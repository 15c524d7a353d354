/*
 * Checks SHA256 sums in one piece and streamed, resuming from Save at cuts around block edges,
 * Restore's refusals with their exact texts, and HMAC against fixed vectors including a long and
 * an empty key.
 */
#include "quernhold/internal/digest/digest.h"

#include <gtest/gtest.h>

#include <string>

#include "quernhold/internal/encoding/encoding.h"

namespace quernhold::internal::digest {
namespace {

// Only given well-formed hex, so the result is dereferenced unchecked.
std::string Unhex(std::string_view hex) { return *encoding::HexDecode(hex); }

TEST(SHA256, KnownSums) {
  EXPECT_EQ(Hex(Sum("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Hex(Sum("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  SHA256 h;
  h.Write("a");
  // An empty Write leaves the state and the count unchanged.
  h.Write("");
  h.Write("bc");
  EXPECT_EQ(h.Sum(), Sum("abc"));
  EXPECT_EQ(h.Size(), 3u);
  h.Write("d");  // Sum leaves the hash going
  EXPECT_EQ(h.Sum(), Sum("abcd"));
}

TEST(SHA256, SavedStateResumesInAnotherHash) {
  std::string data;
  for (int i = 0; i < 300; i++) data += static_cast<char>(i * 7 + 1);
  // Cuts inside a block, on a block's edge and past several blocks.
  for (std::size_t cut : {0u, 1u, 63u, 64u, 65u, 128u, 200u, 300u}) {
    SCOPED_TRACE(cut);
    SHA256 first;
    first.Write(std::string_view(data).substr(0, cut));
    const std::string saved = first.Save();
    // Saved length is the 41-byte head plus the pending bytes: a cut at 200 leaves 200 % 64 = 8,
    // so 49 bytes.
    EXPECT_EQ(saved.size(), 41 + cut % 64);
    auto resumed = SHA256::Restore(saved);
    ASSERT_TRUE(resumed.has_value()) << resumed.error().Text();
    EXPECT_EQ(resumed->Size(), cut);
    // Saving the restored hash gives back the same bytes, so restoring loses nothing.
    EXPECT_EQ(resumed->Save(), saved);
    resumed->Write(std::string_view(data).substr(cut));
    EXPECT_EQ(resumed->Sum(), Sum(data));
  }
}

TEST(SHA256, BadSavedStateIsRefused) {
  SHA256 h;
  h.Write("hello");
  // Five bytes hashed: good is 46 bytes, 41 of head and 5 pending.
  const std::string good = h.Save();
  std::string bad_version = good;
  bad_version[0] = 2;
  std::string huge = good;
  // Bytes 33 to 40 hold the 64-bit count; all 0xff puts it past the largest count SHA-256 takes.
  for (std::size_t i = 33; i < 41; i++) huge[i] = '\xff';
  struct Case {
    std::string saved;
    const char* text;
  } cases[] = {
      {"", "digest: invalid saved SHA-256 state: 0 bytes, not 41 to 104"},
      {good.substr(0, good.size() - 1), "digest: invalid saved SHA-256 state: 4 bytes pending after 5 hashed, not 5"},
      {good + "x", "digest: invalid saved SHA-256 state: 6 bytes pending after 5 hashed, not 5"},
      {std::string(105, '\1'), "digest: invalid saved SHA-256 state: 105 bytes, not 41 to 104"},
      {bad_version, "digest: invalid saved SHA-256 state: version 2, this build reads 1"},
      {huge, "digest: invalid saved SHA-256 state: 18446744073709551615 bytes hashed, more than SHA-256 takes"},
  };
  // Each case fails at one check only, in Restore's order: length, version, count limit, then
  // pending bytes against count % 64.
  for (const Case& c : cases) {
    auto r = SHA256::Restore(c.saved);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_TRUE(Is(r.error(), ErrBadState));
    EXPECT_EQ(r.error().Text(), c.text);
  }
}

TEST(HMAC, RFC4231Vectors) {
  struct Case {
    std::string key, data;
    const char* want;
  } cases[] = {
      {std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(20, '\xaa'), std::string(50, '\xdd'),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {Unhex("0102030405060708090a0b0c0d0e0f10111213141516171819"), std::string(50, '\xcd'),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      // A key longer than a block is hashed first.
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      // Empty key and message: a key all the same.
      {"", "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
  };
  // The empty key and message go through HMAC's substitute pointer, so a null data pointer never
  // reaches OpenSSL.
  for (const Case& c : cases) {
    auto mac = HMAC(c.key, c.data);
    ASSERT_TRUE(mac.has_value());
    EXPECT_EQ(Hex(*mac), c.want);
  }
}

}  // namespace
}  // namespace quernhold::internal::digest
