// Serves the embedded page over HTTP on 127.0.0.1 for the browser tests, through the same
// request handler as the app scheme: same bodies, types and policy header. Prints its port.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "app/context/app_request.hpp"

namespace {

// Answers one request on `c`, which the caller closes. A connection that ends early or a request
// line without two spaces gets no reply at all.
void answer(int c) {
  std::string req;
  char buf[4096];
  // The headers may arrive in several reads, so reading goes on to the blank line. The limit is
  // tested before each read, so `req` can pass 65536 by at most 4095 bytes.
  while (req.find("\r\n\r\n") == std::string::npos && req.size() < 65536) {
    const ssize_t n = ::read(c, buf, sizeof buf);
    if (n <= 0) return;
    req.append(buf, static_cast<std::size_t>(n));
  }
  const std::size_t sp1 = req.find(' ');
  // For "GET /index.html HTTP/1.1" the spaces are at 3 and 15, which gives the 11 characters from
  // 4 on. A missing first space is passed along, since npos + 1 would restart the search at 0.
  const std::size_t sp2 = sp1 == std::string::npos ? sp1 : req.find(' ', sp1 + 1);
  if (sp2 == std::string::npos) return;
  const auto r =
      hub::context::serve_app_request(std::string_view(req).substr(sp1 + 1, sp2 - sp1 - 1));
  std::string out = "HTTP/1.1 " + std::to_string(r.status) +
                    " X\r\nContent-Type: " + r.content_type +
                    "\r\nContent-Length: " + std::to_string(r.body.size()) +
                    "\r\nConnection: close\r\nCache-Control: no-store\r\n";
  for (const auto& [k, v] : r.headers) out += k + ": " + v + "\r\n";
  out += "\r\n" + r.body;
  // A write may take only part of the reply, so the rest is sent from where it stopped.
  for (std::size_t at = 0; at < out.size();) {
    const ssize_t n = ::write(c, out.data() + at, out.size() - at);
    if (n <= 0) return;
    at += static_cast<std::size_t>(n);
  }
}

}  // namespace

int main() {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port was left at 0, so the kernel picks a free one at bind and getsockname reads it back.
  if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(s, 64) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::perror("page_server");
    return 1;
  }
  std::printf("%d\n", ntohs(addr.sin_port));
  // Into a pipe stdout is block-buffered and the loop below never ends, so without the flush the
  // port would not reach the reader.
  std::fflush(stdout);
  for (;;) {
    const int c = ::accept4(s, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    answer(c);
    ::close(c);
  }
}
