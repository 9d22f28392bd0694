#include "core/platform/base64.hpp"

#include <gtest/gtest.h>

#include <random>

namespace hub::platform {
namespace {

TEST(Base64, Rfc4648Vectors) {
  const std::pair<std::string, std::string> vectors[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      // Both ends of the alphabet.
      {std::string("\xFB\xFF\xBF", 3), "+/+/"},
      {std::string(3, '\0'), "AAAA"},
  };
  for (const auto& [plain, encoded] : vectors) {
    EXPECT_EQ(base64_encode(plain), encoded);
    EXPECT_EQ(base64_decode_strict(encoded), plain) << encoded;
  }
}

struct BadCase {
  std::string input;
  std::string error;
};

TEST(Base64, StrictDecodeErrors) {
  const BadCase cases[] = {
      // Line breaks and blanks, wherever they are.
      {"Zm9v\nYmFy", "Invalid symbol 10, offset 4."},
      {"Zm9vYmFy\r\n", "Invalid symbol 13, offset 8."},
      {" Zm9v", "Invalid symbol 32, offset 0."},
      {"Zm9v YmFy", "Invalid symbol 32, offset 4."},
      // The URL alphabet.
      {"-_8=", "Invalid symbol 45, offset 0."},
      {"Zm_v", "Invalid symbol 95, offset 2."},
      // Bytes above ASCII are reported by their first byte.
      {"Zm\xC3\xA9v", "Invalid symbol 195, offset 2."},
      {std::string("Zm9\0", 4), "Invalid symbol 0, offset 3."},
      // "=" inside the text, also when a valid tail follows.
      {"Zg==Zg==", "Invalid symbol 61, offset 2."},
      {"Zm=v", "Invalid symbol 61, offset 2."},
      {"=Zm9", "Invalid symbol 61, offset 0."},
      // After the padding the first byte that is neither "=" nor a symbol is the fault.
      {"Zg==\n", "Invalid symbol 10, offset 4."},
      {"Zg=\n=", "Invalid symbol 10, offset 3."},
      {"Zg==\nZg==", "Invalid symbol 61, offset 2."},
      // Symbols come before length: a bad symbol in a text of bad length is a symbol error.
      {"Zm9v-", "Invalid symbol 45, offset 4."},
      // Missing or extra padding leaves a length that is not a multiple of 4.
      {"Zg", "Invalid input length: 2"},
      {"Zm8", "Invalid input length: 3"},
      {"Zm9vYg", "Invalid input length: 6"},
      {"Zg=", "Invalid input length: 3"},
      {"Zm8==", "Invalid input length: 5"},
      {"Z", "Invalid input length: 1"},
      {"=", "Invalid input length: 1"},
      // Too much padding in a text of good length.
      {"Z===", "Invalid padding"},
      {"Zm9v====", "Invalid padding"},
      {"====", "Invalid padding"},
      // Non-zero unused bits in the symbol before the padding.
      {"Zh==", "Invalid last symbol 104, offset 1."},
      {"Zm9=", "Invalid last symbol 57, offset 2."},
      {"Zm9vYh==", "Invalid last symbol 104, offset 5."},
  };
  for (const auto& c : cases) {
    const auto decoded = base64_decode_strict(c.input);
    ASSERT_FALSE(decoded.has_value()) << c.input;
    EXPECT_EQ(decoded.error(), c.error) << c.input;
  }
}

TEST(Base64, RoundTripsEveryShortLength) {
  std::mt19937 rng(20240611);
  std::uniform_int_distribution<int> byte(0, 255);
  for (std::size_t len = 0; len <= 64; ++len) {
    for (int rep = 0; rep < 8; ++rep) {
      std::string bytes(len, '\0');
      for (char& b : bytes) b = static_cast<char>(byte(rng));
      const std::string encoded = base64_encode(bytes);
      ASSERT_EQ(encoded.size(), (len + 2) / 3 * 4);
      const auto decoded = base64_decode_strict(encoded);
      ASSERT_TRUE(decoded.has_value()) << len << ": " << decoded.error();
      ASSERT_EQ(*decoded, bytes) << len;
    }
  }
}

}  // namespace
}  // namespace hub::platform
