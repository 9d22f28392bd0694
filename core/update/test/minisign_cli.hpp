#pragma once
// Keys and signatures made by the minisign program itself, at test time, in a private dir.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "core/platform/base64.hpp"
#include "core/platform/fs.hpp"
#include "testing/temp_env.hpp"

namespace hub::update::test {

class MinisignCli {
 public:
  MinisignCli() {
    run("minisign -G -W -p " + q(dir_.path() / "k.pub") + " -s " + q(dir_.path() / "k.key"));
  }
  // The key as the context holds it: base64 of the key file's text.
  std::string public_key() const {
    return platform::base64_encode(platform::read_file(dir_.path() / "k.pub").value_or(""));
  }
  const std::filesystem::path& dir() const { return dir_.path(); }
  // The signature as a manifest carries it: base64 of the .minisig file's text.
  std::string sign(std::string_view data, bool legacy = false,
                   std::string_view comment = "file:bundle") const {
    return platform::base64_encode(signature_file(data, legacy, comment));
  }
  std::string signature_file(std::string_view data, bool legacy = false,
                             std::string_view comment = "file:bundle") const {
    const auto file = dir_.path() / "data";
    std::ofstream(file, std::ios::binary) << data;
    run("minisign -S " + std::string(legacy ? "-l " : "") + "-s " + q(dir_.path() / "k.key") +
        " -m " + q(file) + " -t " + q(std::string(comment)));
    return platform::read_file(dir_.path() / "data.minisig").value_or("");
  }
  // Signs a file in place: writes "<file>.minisig".
  void sign_file(const std::filesystem::path& file) const {
    run("minisign -S -s " + q(dir_.path() / "k.key") + " -m " + q(file));
  }

 private:
  static std::string q(const std::filesystem::path& p) { return "'" + p.string() + "'"; }
  static void run(const std::string& command) {
    ASSERT_EQ(std::system((command + " >/dev/null").c_str()), 0) << command;
  }
  testing::TempDir dir_;
};

}  // namespace hub::update::test
