#include "testing/rtsp_server.hpp"

#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <istream>

namespace hub::testing {

RtspTestServer::RtspTestServer(boost::asio::any_io_executor ex,
                               std::optional<std::pair<std::string, std::string>> credential,
                               std::chrono::seconds alternate) {
  rt::ProcessOptions o;
  o.argv = {"/usr/bin/python3", HUB_RTSP_TEST_SERVER_SCRIPT, "0"};
  if (alternate.count() > 0) {
    o.argv.push_back("--alternate");
    o.argv.push_back(std::to_string(alternate.count()));
  }
  if (credential) {
    o.argv.push_back(credential->first);
    o.argv.push_back(credential->second);
  }
  o.out = rt::Stdio::Pipe;
  auto p = rt::Process::spawn(std::move(ex), o);
  if (!p) {
    error_ = p.error().message;
    return;
  }
  process_.emplace(std::move(*p));
  boost::asio::streambuf buf;
  boost::system::error_code ec;
  boost::asio::read_until(*process_->stdout_pipe(), buf, '\n', ec);
  std::istream in(&buf);
  std::string word;
  unsigned port = 0;
  if (in >> word >> port && word == "ready" && port > 0 && port < 65536) {
    port_ = static_cast<std::uint16_t>(port);
  } else {
    error_ = "the RTSP server did not come up: " + process_->stderr_tail();
  }
}

std::string RtspTestServer::address() const {
  return "127.0.0.1:" + std::to_string(port_) + "/cam";
}

}  // namespace hub::testing
