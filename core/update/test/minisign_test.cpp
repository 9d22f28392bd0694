/*
 * Checks the minisign parser and verifier against keys and signatures made by the minisign
 * program. Valid signatures must pass in both formats, and inputs spoiled in one place must fail
 * with the exact message for that fault. The last test goes below the text interface and swaps
 * parsed keys, to reach the signature check itself.
 */
#include "core/update/minisign.hpp"

#include <gtest/gtest.h>

#include "core/platform/base64.hpp"
#include "core/update/test/minisign_cli.hpp"

namespace hub::update {
namespace {

class Minisign : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    key_ = new test::MinisignCli();
    other_ = new test::MinisignCli();
  }
  static void TearDownTestSuite() {
    delete key_;
    delete other_;
  }
  static test::MinisignCli* key_;
  static test::MinisignCli* other_;
};
test::MinisignCli* Minisign::key_ = nullptr;
test::MinisignCli* Minisign::other_ = nullptr;

// The length is explicit because of the embedded zero, at which a C string would end. The 16 bytes
// are the 15 written ones plus the literal's own terminating zero.
const std::string kBundle = std::string("bundle bytes\0\xff\n", 16);

TEST_F(Minisign, SignaturesOfTheCliVerify) {
  for (const bool legacy : {false, true}) {
    const auto sig = parse_minisign_signature(key_->sign(kBundle, legacy));
    ASSERT_TRUE(sig) << sig.error();
    // The legacy format signs the data itself, the current one a hash of it; the parser must tell
    // them apart for verification to work.
    EXPECT_EQ(sig->prehashed, !legacy);
    EXPECT_TRUE(verify_minisign(key_->public_key(), key_->sign(kBundle, legacy), kBundle))
        << "legacy " << legacy;
  }
}

TEST_F(Minisign, TamperingFails) {
  std::string changed = kBundle;
  // Flips the lowest bit of one byte: the "d" of "bundle" becomes "e", with the length unchanged.
  changed[3] ^= 1;
  const std::string file = key_->signature_file(kBundle, false, "file:bundle");
  std::string edited = file;
  // Only the trusted comment changes, by one letter and at equal length (11). The bundle's
  // signature stays valid, so the second signature, the one that covers the comment, has to catch
  // it.
  edited.replace(edited.find("file:bundle"), 11, "file:bundlf");
  const struct {
    const char* name;
    std::string key, signature, data, error;
  } cases[] = {
      {"changed byte", key_->public_key(), key_->sign(kBundle), changed,
       "the signature does not match the bundle"},
      {"changed byte, legacy", key_->public_key(), key_->sign(kBundle, true), changed,
       "the signature does not match the bundle"},
      {"another key", other_->public_key(), key_->sign(kBundle), kBundle,
       "the signature was made with another key"},
      {"edited trusted comment", key_->public_key(), platform::base64_encode(edited), kBundle,
       "the trusted comment does not match its signature"},
      {"no signature", key_->public_key(), "", kBundle,
       "the signature is not a minisign signature"},
      {"signature not base64", key_->public_key(), "%%%", kBundle,
       "the signature is not valid base64"},
      {"empty key", "", key_->sign(kBundle), kBundle,
       "the public key is not an Ed25519 minisign key"},
      {"signature as key", key_->sign(kBundle), key_->sign(kBundle), kBundle,
       "the public key is not an Ed25519 minisign key"},
  };
  for (const auto& c : cases) {
    const auto r = verify_minisign(c.key, c.signature, c.data);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
}

// Same key id, another public key: only the signature check can catch it.
TEST_F(Minisign, AKeyWithTheSameIdStillFails) {
  auto good = parse_minisign_key(key_->public_key());
  auto bad = parse_minisign_key(other_->public_key());
  ASSERT_TRUE(good && bad);
  bad->id = good->id;
  auto sig = parse_minisign_signature(key_->sign(kBundle));
  ASSERT_TRUE(sig);
  // The untouched key must pass first; otherwise the failure below could be the signature's fault.
  EXPECT_TRUE(verify_minisign(*good, *sig, kBundle));
  EXPECT_FALSE(verify_minisign(*bad, *sig, kBundle));
}

}  // namespace
}  // namespace hub::update
