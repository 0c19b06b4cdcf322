/*
 * Checks the hashing and random-token helpers against known values and expected shapes.
 */
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "platform/hash.hpp"
#include "platform/random.hpp"

using namespace tavro::platform;

TEST(Hash, KnownDigestsAndFingerprints) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(fingerprint8("abc"), "ba7816bf");
  EXPECT_EQ(fingerprint12("abc"), "ba7816bf8f01");
  // fingerprint12 is the first 12 hex digits of sha256_hex and works on the UTF-8 bytes.
  EXPECT_EQ(fingerprint12("中文"), sha256_hex("中文").substr(0, 12));
}

TEST(Random, ShapesOfTokens) {
  std::regex urlsafe("^[A-Za-z0-9_-]+$");
  for (std::size_t n : {1u, 2u, 3u, 16u, 32u}) {
    std::string t = token_urlsafe(n);
    // Unpadded base64 length: n = 16 gives (64 + 2) / 3 = 22 characters.
    EXPECT_EQ(t.size(), (n * 4 + 2) / 3) << n;
    EXPECT_TRUE(std::regex_match(t, urlsafe));
  }
  EXPECT_TRUE(std::regex_match(token_hex(8), std::regex("^[0-9a-f]{16}$")));
  // Version digit 4 and variant 8, 9, a or b; 50 distinct results show each call draws fresh
  // randomness.
  std::regex v4("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    std::string u = uuid4();
    EXPECT_TRUE(std::regex_match(u, v4)) << u;
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 50u);
}
