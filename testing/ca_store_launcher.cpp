#include "testing/ca_store_launcher.hpp"

#include <chrono>
#include <fstream>
#include <sstream>

#include "core/rt/process.hpp"

namespace hub::testing {

std::filesystem::path ca_store_launcher() { return HUB_CA_STORE_LAUNCHER; }

std::vector<std::string> with_ca_store(const std::filesystem::path& pem,
                                       const std::vector<std::string>& argv) {
  std::vector<std::string> out = {ca_store_launcher().string(), pem.string(), "--"};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

std::optional<std::string> ca_store_unavailable() {
  static const std::optional<std::string> reason = []() -> std::optional<std::string> {
    auto r = rt::run_capture({ca_store_launcher().string(), "--check"}, std::chrono::seconds(30));
    if (!r) return "the CA store launcher did not run";
    if (r->status.success()) return std::nullopt;
    std::string text = r->out;
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return "no private CA store can be made here: " + (text.empty() ? r->status.to_text() : text);
  }();
  return reason;
}

bool write_system_bundle_with(const std::filesystem::path& out, std::string_view pem) {
  std::ifstream in(kSystemCaBundle, std::ios::binary);
  if (!in) return false;
  std::ostringstream bundle;
  bundle << in.rdbuf();
  std::string text = bundle.str();
  if (!text.empty() && text.back() != '\n') text += '\n';
  std::ofstream o(out, std::ios::binary | std::ios::trunc);
  o << text << pem;
  return static_cast<bool>(o.flush());
}

}  // namespace hub::testing
