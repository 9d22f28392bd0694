#include "core/platform/protect.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "core/platform/fs.hpp"
#include "testing/temp_env.hpp"

namespace hub::platform {
namespace {

namespace fs = std::filesystem;

class Protect : public ::testing::Test {
 protected:
  hub::testing::TempHome home;

  static std::string sealed(std::string_view plain) {
    auto s = protect(plain);
    EXPECT_TRUE(s.has_value()) << s.error();
    return s.value_or("");
  }
  static std::string key_bytes() { return read_file(credential_key_path()).value_or("<none>"); }
};

TEST_F(Protect, RoundTripsValues) {
  const std::string values[] = {"", "hunter2", "\xE5\xAF\x86\xE7\xA0\x81\xE4\xB8\xAD\xE6\x96\x87",
                                std::string(10 * 1024, 'x') + "end", std::string("a\0b", 3)};
  for (const auto& v : values) {
    const std::string s = sealed(v);
    EXPECT_TRUE(is_protected(s));
    if (v.size() > 2) {
      EXPECT_EQ(s.find(v), std::string::npos) << "clear text in the blob";
    }
    auto back = unprotect(s);
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(*back, v);
  }
}

TEST_F(Protect, SealingIsDeterministicPerValue) {
  EXPECT_EQ(sealed("camera-pass"), sealed("camera-pass"));
  const std::string a = sealed("camera-pass"), b = sealed("camera-pasS"), c = sealed("");
  EXPECT_NE(a, b);
  // The first 16 base64 characters after the prefix are exactly the 12 nonce bytes.
  const std::size_t p = std::string_view("sealed:v1:").size();
  EXPECT_EQ(a.substr(0, p), "sealed:v1:");
  EXPECT_NE(a.substr(p, 16), b.substr(p, 16));
  EXPECT_NE(a.substr(p, 16), c.substr(p, 16));
}

TEST_F(Protect, IsProtectedLooksAtThePrefixOnly) {
  EXPECT_TRUE(is_protected(sealed("x")));
  EXPECT_TRUE(is_protected("sealed:v1:"));
  EXPECT_FALSE(is_protected(""));
  EXPECT_FALSE(is_protected("plain-password"));
  EXPECT_FALSE(is_protected("Sealed:v1:AAAA"));
  EXPECT_FALSE(is_protected(" sealed:v1:AAAA"));
}

TEST_F(Protect, AlteredOrMalformedBlobsFailWithoutQuotingThem) {
  const std::string value = "s3cret-value";
  const std::string good = sealed(value);
  const std::size_t p = std::string_view("sealed:v1:").size();
  auto flip = [&](std::size_t i) {
    std::string s = good;
    s[i] = s[i] == 'A' ? 'B' : 'A';
    return s;
  };
  struct Case {
    const char* what;
    std::string stored;
    std::string error;
  };
  const Case cases[] = {
      {"nonce byte", flip(p + 1), "open sealed value: authentication failed"},
      {"ciphertext byte", flip(p + 17), "open sealed value: authentication failed"},
      {"tag byte", flip(good.size() - 6), "open sealed value: authentication failed"},
      {"cut by one group", good.substr(0, good.size() - 4),
       "open sealed value: authentication failed"},
      {"cut to nonce and short tag", good.substr(0, p + 36), "open sealed value: truncated"},
      {"cut mid group", good.substr(0, good.size() - 1), "open sealed value: invalid base64"},
      {"prefix only", "sealed:v1:", "open sealed value: truncated"},
      {"bad character", good.substr(0, p) + "!!!!" + good.substr(p + 4),
       "open sealed value: invalid base64"},
      {"white space", good + "\n", "open sealed value: invalid base64"},
      {"url alphabet", good.substr(0, p) + "-___" + good.substr(p + 4),
       "open sealed value: invalid base64"},
      {"other version", "sealed:v2:" + good.substr(p), "open sealed value: not in the sealed form"},
      {"clear text", value, "open sealed value: not in the sealed form"},
  };
  for (const auto& c : cases) {
    auto r = unprotect(c.stored);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_TRUE(r.error().starts_with(c.error)) << c.what << ": " << r.error();
    EXPECT_EQ(r.error().find(value), std::string::npos) << c.what;
    EXPECT_EQ(r.error().find(good.substr(p, 8)), std::string::npos) << c.what;
  }
  EXPECT_EQ(unprotect(good).value_or(""), value);
}

TEST_F(Protect, MissingKeyFailsOpeningAndANewKeyDoesNotOpenOldBlobs) {
  const std::string old_blob = sealed("pw");
  const std::string old_key = key_bytes();
  fs::remove(credential_key_path());

  auto r = unprotect(old_blob);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "read credential key: No such file or directory");
  EXPECT_FALSE(fs::exists(credential_key_path())) << "opening must not create a key";

  const std::string new_blob = sealed("pw");
  EXPECT_NE(key_bytes(), old_key);
  EXPECT_NE(new_blob, old_blob);
  EXPECT_EQ(unprotect(new_blob).value_or(""), "pw");
  auto again = unprotect(old_blob);
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().starts_with("open sealed value: authentication failed"));
}

TEST_F(Protect, DamagedKeyFailsBothWaysAndIsKept) {
  const std::string blob = sealed("pw");
  const fs::path key = credential_key_path();
  const std::string wrong_size = "read credential key: damaged key file (wrong size)";
  struct Case {
    const char* what;
    bool directory;
    std::string content;
    std::string error;
  };
  const Case cases[] = {
      {"empty file", false, "", wrong_size},
      {"31 bytes", false, std::string(31, 'k'), wrong_size},
      {"33 bytes", false, std::string(33, 'k'), wrong_size},
      {"directory", true, "", "read credential key: damaged key file (not a regular file)"},
  };
  for (const auto& c : cases) {
    fs::remove_all(key);
    if (c.directory) {
      fs::create_directory(key);
    } else {
      std::ofstream(key, std::ios::binary) << c.content;
    }
    auto opened = unprotect(blob);
    auto sealed_now = protect("pw");
    ASSERT_FALSE(opened.has_value()) << c.what;
    ASSERT_FALSE(sealed_now.has_value()) << c.what;
    EXPECT_EQ(opened.error(), c.error) << c.what;
    EXPECT_EQ(sealed_now.error(), c.error) << c.what;
    if (c.directory) {
      EXPECT_TRUE(fs::is_directory(key));
    } else {
      EXPECT_EQ(read_file(key).value_or("<gone>"), c.content) << c.what;
    }
  }
}

TEST_F(Protect, KeyFileIsPrivateAndDataDirIsCreatedPrivate) {
  const fs::path key = credential_key_path();
  ASSERT_FALSE(fs::exists(key.parent_path()));
  sealed("x");
  struct stat st {};
  ASSERT_EQ(::stat(key.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  ASSERT_EQ(::stat(key.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // Only the key itself: no temp file is left beside it.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(key.parent_path())) {
    names.push_back(e.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{".credential-key"});
}

TEST_F(Protect, ExistingDataDirKeepsItsMode) {
  const fs::path dir = credential_key_path().parent_path();
  fs::create_directories(dir);
  fs::permissions(dir, fs::perms(0755));
  sealed("x");
  EXPECT_EQ(static_cast<unsigned>(fs::status(dir).permissions()), 0755u);
}

TEST_F(Protect, ConcurrentFirstUseEndsWithOneKey) {
  // Sealing is deterministic per key, so equal texts from every thread prove one shared key.
  constexpr int kThreads = 8;
  for (int round = 0; round < 20; ++round) {
    fs::remove(credential_key_path());
    std::latch start(kThreads);
    std::vector<std::expected<std::string, std::string>> results(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        results[i] = protect("shared-value");
      });
    }
    for (auto& t : threads) t.join();
    for (const auto& r : results) {
      ASSERT_TRUE(r.has_value()) << r.error();
      EXPECT_EQ(*r, *results[0]) << "round " << round;
    }
    EXPECT_EQ(unprotect(*results[0]).value_or(""), "shared-value");
  }
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e :
       fs::directory_iterator(credential_key_path().parent_path())) {
    ++entries;
  }
  EXPECT_EQ(entries, 1u);
}

}  // namespace
}  // namespace hub::platform
