#pragma once
// What a fake cloud upgrade handler is given: the connection's own io_context (not running),
// the TLS stream, the upgrade request and the bytes read after it.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <memory>

namespace hub::testing {

struct FakeUpgrade {
  std::shared_ptr<boost::asio::io_context> io;
  boost::asio::ssl::stream<boost::asio::ip::tcp::socket>& stream;
  boost::beast::http::request<boost::beast::http::string_body> request;
  boost::beast::flat_buffer& buffer;
};

}  // namespace hub::testing
