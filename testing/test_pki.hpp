#pragma once
// Certificates made at test start for loopback TLS peers: a CA, and leaves it signs for the
// names a test wants (P-256 keys, valid from an hour ago for a day).
#include <string>
#include <vector>

namespace hub::testing {

struct TestCert {
  std::string cert_pem;
  std::string key_pem;
};

// A self-signed CA certificate with `common_name`.
TestCert make_test_ca(const std::string& common_name);

// A server certificate signed by `ca` whose subject alternative names are `dns_names` and
// `ip_addresses` (dotted IPv4 text).
TestCert make_test_leaf(const TestCert& ca, const std::vector<std::string>& dns_names,
                        const std::vector<std::string>& ip_addresses);

}  // namespace hub::testing
