// The CA store launcher: the program sees the given PEM as the system bundle while the host's
// file stays as it was, keeps its stdio, exit status and pid, and curl against a loopback TLS
// server with a certificate from a CA made here succeeds under it and fails without it.
#include "testing/ca_store_launcher.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/read.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/rt/process.hpp"
#include "core/rt/runtime.hpp"
#include "testing/hang_limit.hpp"
#include "testing/socket_util.hpp"
#include "testing/temp_env.hpp"

namespace hub::rt {
// Failures show "exit code: N" rather than the bytes of the value.
inline void PrintTo(const ExitStatus& s, std::ostream* os) { *os << s.to_text(); }
}  // namespace hub::rt

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using hub::rt::ExitStatus;
using hub::testing::kSystemCaBundle;
using hub::testing::with_ca_store;

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Compares two files' texts without printing the (large) bundles.
::testing::AssertionResult same_text(const std::string& actual, const std::string& expected) {
  if (actual == expected) return ::testing::AssertionSuccess();
  const auto diff = std::mismatch(actual.begin(), actual.end(), expected.begin(), expected.end());
  return ::testing::AssertionFailure()
         << actual.size() << " bytes against " << expected.size() << ", first difference at byte "
         << (diff.first - actual.begin());
}

void write_file(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// ---- a CA and a leaf for 127.0.0.1 / localhost, made with the OpenSSL API -------------------

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

Key new_key() { return Key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), &EVP_PKEY_free); }

void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  ASSERT_NE(ext, nullptr) << value;
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Signed by `issuer` (self-signed when null); `ca` makes it a CA, else a server certificate.
Cert make_cert(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key,
               bool ca) {
  Cert cert(X509_new(), &X509_free);
  X509_set_version(cert.get(), X509_VERSION_3);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  add_ext(cert.get(), signer, NID_subject_key_identifier, "hash");
  if (ca) {
    add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_ext(cert.get(), signer, NID_authority_key_identifier, "keyid");
    add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    add_ext(cert.get(), signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  }
  X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256());
  return cert;
}

std::string to_pem(X509* cert) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  PEM_write_bio_X509(bio.get(), cert);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

struct TestPki {
  Key ca_key = new_key();
  Cert ca = make_cert(ca_key.get(), "launcher test CA", nullptr, nullptr, true);
  Key leaf_key = new_key();
  Cert leaf = make_cert(leaf_key.get(), "127.0.0.1", ca.get(), ca_key.get(), false);
  std::string ca_pem = to_pem(ca.get());
};

// ---- a loopback HTTPS server answering "ok" to every request --------------------------------

class TlsServer {
 public:
  TlsServer(X509* cert, EVP_PKEY* key) : ctx_(SSL_CTX_new(TLS_server_method()), &SSL_CTX_free) {
    ::signal(SIGPIPE, SIG_IGN);  // a client that hangs up mid-write
    SSL_CTX_use_certificate(ctx_.get(), cert);
    SSL_CTX_use_PrivateKey(ctx_.get(), key);
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = hub::testing::loopback(0);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~TlsServer() {
    ::shutdown(fd_, SHUT_RDWR);  // wakes the accept
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  void serve() {
    for (;;) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      timeval limit{10, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      SSL* ssl = SSL_new(ctx_.get());
      SSL_set_fd(ssl, c);
      if (SSL_accept(ssl) == 1) {
        std::string request;
        char buf[1024];
        int n;
        while (request.find("\r\n\r\n") == std::string::npos &&
               (n = SSL_read(ssl, buf, sizeof buf)) > 0) {
          request.append(buf, static_cast<std::size_t>(n));
        }
        const std::string reply =
            "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
        SSL_write(ssl, reply.data(), static_cast<int>(reply.size()));
        SSL_shutdown(ssl);
      }
      SSL_free(ssl);
      ::close(c);
    }
  }

  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// ---- running programs ---------------------------------------------------------------------

struct Ran {
  ExitStatus status;
  std::string out;
  std::string err;
};

class CaStoreLauncher : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = hub::testing::ca_store_unavailable()) GTEST_SKIP() << *why;
    test_ca_ = dir_.path() / "test-ca.pem";
    write_file(test_ca_, pki().ca_pem);
    original_bundle_ = read_all(kSystemCaBundle);
  }

  static TestPki& pki() {
    static TestPki p;
    return p;
  }

  // Runs `argv` to its end with `input` on stdin.
  Ran run(const std::vector<std::string>& argv,
          std::vector<std::pair<std::string, std::string>> env = {},
          const std::string& input = {}) {
    hub::rt::ProcessOptions o;
    o.argv = argv;
    o.env = std::move(env);
    o.in = hub::rt::Stdio::Pipe;
    o.out = hub::rt::Stdio::Pipe;
    auto p = hub::rt::Process::spawn(runtime_.executor(), o);
    if (!p) {
      ADD_FAILURE() << p.error().message;
      return {};
    }
    boost::system::error_code ec;
    if (!input.empty()) asio::write(*p->stdin_pipe(), asio::buffer(input), ec);
    p->close_stdin();
    std::string out;
    asio::read(*p->stdout_pipe(), asio::dynamic_buffer(out), ec);
    const ExitStatus status = runtime_.block_on(p->wait());
    return {status, out, p->stderr_tail()};
  }

  // The system bundle followed by the test CA.
  fs::path bundle_with_test_ca() {
    const fs::path pem = dir_.path() / "bundle-with-test-ca.pem";
    EXPECT_TRUE(hub::testing::write_system_bundle_with(pem, pki().ca_pem));
    return pem;
  }

  hub::testing::TempDir dir_;
  hub::rt::Runtime runtime_{1, 1};
  fs::path test_ca_;
  std::string original_bundle_;
};

TEST_F(CaStoreLauncher, TheProgramSeesThePemAtTheSystemPath) {
  for (const fs::path& pem : {test_ca_, bundle_with_test_ca()}) {
    SCOPED_TRACE(pem.filename().string());
    const Ran r = run(with_ca_store(pem, {"cat", kSystemCaBundle}));
    EXPECT_TRUE(r.status.success()) << r.status.to_text() << " " << r.err;
    EXPECT_TRUE(same_text(r.out, read_all(pem)));
  }
  EXPECT_TRUE(same_text(read_all(kSystemCaBundle), original_bundle_));
}

// While it runs: it is the program itself under the launcher's pid, in its own mount namespace,
// and the host's bundle is untouched. SIGTERM to that pid ends it.
TEST_F(CaStoreLauncher, TheRunningProgramKeepsThePidAndEndsOnSigterm) {
  hub::rt::ProcessOptions o;
  o.argv = with_ca_store(test_ca_, {"sleep", "600"});
  auto p = hub::rt::Process::spawn(runtime_.executor(), o);
  ASSERT_TRUE(p) << p.error().message;
  const fs::path proc = "/proc/" + std::to_string(p->pid());
  const fs::path sleep_binary = fs::canonical("/usr/bin/sleep");
  const auto deadline = std::chrono::steady_clock::now() + hub::testing::kHangLimit;
  std::error_code ec;
  while (fs::read_symlink(proc / "exe", ec) != sleep_binary &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(fs::read_symlink(proc / "exe", ec), sleep_binary) << p->stderr_tail();

  EXPECT_NE(fs::read_symlink(proc / "ns" / "mnt", ec), fs::read_symlink("/proc/self/ns/mnt", ec));
  EXPECT_TRUE(same_text(read_all(proc.string() + "/root" + kSystemCaBundle), pki().ca_pem));
  EXPECT_TRUE(same_text(read_all(kSystemCaBundle), original_bundle_));

  p->signal(SIGTERM);
  EXPECT_EQ(runtime_.block_on(p->wait()), ExitStatus::signaled(SIGTERM));
}

TEST_F(CaStoreLauncher, StdioPassesThroughAndTheExitCodeIsTheProgramsOwn) {
  const Ran r =
      run(with_ca_store(test_ca_,
                        {"sh", "-c", R"(read line; echo "got $line"; echo warn >&2; exit 4)"}),
          {}, "hello\n");
  EXPECT_EQ(r.status, ExitStatus::exited(4));
  EXPECT_EQ(r.out, "got hello\n");
  EXPECT_EQ(r.err, "warn\n");
}

TEST_F(CaStoreLauncher, EndingsOfTheProgramAndOfTheLauncher) {
  const std::string launcher = hub::testing::ca_store_launcher().string();
  const std::string pem = test_ca_.string();
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    ExitStatus status;
  };
  const Case cases[] = {
      {"exit 0", with_ca_store(test_ca_, {"sh", "-c", "exit 0"}), ExitStatus::exited(0)},
      {"exit 3", with_ca_store(test_ca_, {"sh", "-c", "exit 3"}), ExitStatus::exited(3)},
      {"exit 255", with_ca_store(test_ca_, {"sh", "-c", "exit 255"}), ExitStatus::exited(255)},
      {"killed", with_ca_store(test_ca_, {"sh", "-c", "kill -KILL $$"}),
       ExitStatus::signaled(SIGKILL)},
      {"no such program", with_ca_store(test_ca_, {(dir_.path() / "no-such-program").string()}),
       ExitStatus::exited(hub::testing::kCaLaunchNotFound)},
      {"not executable", with_ca_store(test_ca_, {pem}),
       ExitStatus::exited(hub::testing::kCaLaunchCannotRun)},
      {"no such pem", with_ca_store(dir_.path() / "missing.pem", {"true"}),
       ExitStatus::exited(hub::testing::kCaLaunchFailed)},
      {"a directory as pem", with_ca_store(dir_.path(), {"true"}),
       ExitStatus::exited(hub::testing::kCaLaunchFailed)},
      {"no separator", {launcher, pem, "true"}, ExitStatus::exited(hub::testing::kCaLaunchFailed)},
      {"no program", {launcher, pem, "--"}, ExitStatus::exited(hub::testing::kCaLaunchFailed)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Ran r = run(c.argv);
    EXPECT_EQ(r.status, c.status) << r.status.to_text() << " " << r.err;
  }
}

// Variables that would make OpenSSL or curl trust another file are gone; others stay.
TEST_F(CaStoreLauncher, TrustVariablesAreRemovedFromTheEnvironment) {
  const fs::path elsewhere = dir_.path() / "elsewhere.pem";
  const Ran r = run(with_ca_store(test_ca_, {"sh", "-c",
                                             "echo ${SSL_CERT_FILE-unset} ${SSL_CERT_DIR-unset} "
                                             "${CURL_CA_BUNDLE-unset} ${KEPT-unset}"}),
                    {{"SSL_CERT_FILE", elsewhere.string()},
                     {"SSL_CERT_DIR", dir_.path().string()},
                     {"CURL_CA_BUNDLE", elsewhere.string()},
                     {"KEPT", "yes"}});
  EXPECT_TRUE(r.status.success()) << r.err;
  EXPECT_EQ(r.out, "unset unset unset yes\n");
}

// curl verifies chain and host name against whatever the system bundle holds.
TEST_F(CaStoreLauncher, CurlTrustsTheLoopbackServerOnlyThroughTheStore) {
  ASSERT_TRUE(hub::rt::run_capture({"curl", "--version"}, 30s)) << "scripts/deps.sh installs curl";
  TlsServer server(pki().leaf.get(), pki().leaf_key.get());
  const std::string port = std::to_string(server.port());
  const fs::path system_only = dir_.path() / "system-only.pem";
  ASSERT_TRUE(hub::testing::write_system_bundle_with(system_only, ""));
  const fs::path with_ca = bundle_with_test_ca();

  enum class Store { None, TestCa, BundleWithTestCa, SystemOnly };
  struct Case {
    const char* name;
    Store store;
    std::string host;
    int curl_exit;  // 60: the peer's certificate failed verification
  };
  const Case cases[] = {
      {"test CA, address", Store::TestCa, "127.0.0.1", 0},
      {"test CA, name", Store::TestCa, "localhost", 0},
      {"system bundle plus test CA", Store::BundleWithTestCa, "127.0.0.1", 0},
      {"system bundle only", Store::SystemOnly, "127.0.0.1", 60},
      {"no launcher", Store::None, "127.0.0.1", 60},
      {"test CA, a name the certificate lacks", Store::TestCa, "elsewhere.test", 60},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> curl = {"curl",
                                     "--silent",
                                     "--show-error",
                                     "--fail",
                                     "--max-time",
                                     "20",
                                     "--resolve",
                                     c.host + ":" + port + ":127.0.0.1",
                                     "https://" + c.host + ":" + port + "/"};
    std::vector<std::string> argv;
    switch (c.store) {
      case Store::None:
        // Only the launcher decides what is trusted, never the caller's environment.
        argv = {"env", "-u", "SSL_CERT_FILE", "-u", "SSL_CERT_DIR", "-u", "CURL_CA_BUNDLE"};
        argv.insert(argv.end(), curl.begin(), curl.end());
        break;
      case Store::TestCa:
        argv = with_ca_store(test_ca_, curl);
        break;
      case Store::BundleWithTestCa:
        argv = with_ca_store(with_ca, curl);
        break;
      case Store::SystemOnly:
        argv = with_ca_store(system_only, curl);
        break;
    }
    const Ran r = run(argv);
    EXPECT_EQ(r.status, ExitStatus::exited(c.curl_exit)) << r.err;
    EXPECT_EQ(r.out, c.curl_exit == 0 ? "ok" : "");
  }
}

}  // namespace
