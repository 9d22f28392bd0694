#include "testing/fake_cloud.hpp"

#include <fmt/format.h>
#include <sys/socket.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "testing/fake_rest_tables.hpp"
#include "testing/fake_upgrade.hpp"
#include "testing/test_pki.hpp"

namespace hub::testing {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using nlohmann::json;

namespace {

constexpr std::string_view kRestPrefix = "/rest/v1/";
constexpr std::string_view kStoragePrefix = "/storage/v1/object/";

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::optional<std::string> header_of(const FakeHeaders& headers, std::string_view name) {
  for (const auto& [n, v] : headers) {
    if (iequals(n, name)) return v;
  }
  return std::nullopt;
}

FakeReply json_error(int status, const json& body) {
  return FakeReply{status, body.dump(), {{"Content-Type", "application/json"}}};
}

}  // namespace

std::optional<std::string> FakeRequest::header(std::string_view name) const {
  return header_of(headers, name);
}

std::string FakeRequest::path() const { return target.substr(0, target.find('?')); }

std::optional<std::string> FakeRequest::query(std::string_view name) const {
  for (auto& [n, v] : query_params(target)) {
    if (n == name) return v;
  }
  return std::nullopt;
}

struct FakeCloud::State {
  asio::io_context io;
  ssl::context tls{ssl::context::tls_server};
  tcp::acceptor acceptor{io};
  std::string ca_pem;
  std::uint16_t port = 0;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  bool stopping = false;
  FakeRestTables tables;
  std::map<std::string, StoredObject> objects;  // "bucket/path"
  std::optional<std::string> api_key;
  std::vector<FakeAnswer> scripts;
  std::vector<FakeRoute> routes;
  FakeUpgradeHandler upgrade;
  bool plain = false;
  std::uint64_t body_limit = 0;
  std::uint64_t kept_body_limit = 0;
  std::vector<FakeRequest> log;
  std::size_t handshakes = 0;
  std::map<int, int> open_fds;  // connection number -> socket
  int next_connection = 0;

  std::thread acceptor_thread;
  std::vector<std::thread> connections;

  void accept_loop();
  void serve(std::shared_ptr<asio::io_context> io, tcp::socket socket, int number);
  template <typename Stream>
  void serve_requests(Stream& stream, const std::shared_ptr<asio::io_context>& conn_io);
  // The scripted answer for this request, used up by one, or the fake's own reply.
  std::optional<FakeAnswer> take_script(const FakeRequest& r);
  FakeReply answer(const FakeRequest& r);
  FakeReply storage(const FakeRequest& r);
  // Waits `d` unless the fake stops first; false when it did.
  bool pause(std::chrono::milliseconds d);
};

std::optional<FakeAnswer> FakeCloud::State::take_script(const FakeRequest& r) {
  const std::lock_guard lock(mutex);
  for (auto it = scripts.begin(); it != scripts.end(); ++it) {
    if (!it->method.empty() && it->method != r.method) continue;
    if (!r.target.starts_with(it->target_prefix)) continue;
    FakeAnswer a = *it;
    if (it->times > 0 && --it->times == 0) scripts.erase(it);
    return a;
  }
  return std::nullopt;
}

FakeReply FakeCloud::State::storage(const FakeRequest& r) {
  const std::string rest = r.path().substr(kStoragePrefix.size());
  const std::size_t slash = rest.find('/');
  if (r.method != "POST" || slash == std::string::npos || slash == 0) {
    return json_error(400, {{"statusCode", "400"}, {"error", "Invalid"}, {"message", "bad path"}});
  }
  const bool upsert = r.header("x-upsert").value_or("") == "true";
  if (objects.contains(rest) && !upsert) {
    return json_error(400, {{"statusCode", "409"},
                            {"error", "Duplicate"},
                            {"message", "The resource already exists"}});
  }
  objects[rest] = StoredObject{r.header("Content-Type").value_or(""), r.body, r.body_size};
  return FakeReply{200, json{{"Key", rest}}.dump(), {{"Content-Type", "application/json"}}};
}

FakeReply FakeCloud::State::answer(const FakeRequest& r) {
  std::vector<FakeRoute> extra;
  {
    const std::lock_guard lock(mutex);
    extra = routes;
  }
  for (const FakeRoute& route : extra) {
    if (auto reply = route(r)) return std::move(*reply);
  }
  const std::lock_guard lock(mutex);
  if (api_key && r.header("apikey") != api_key) {
    return json_error(401, {{"message", "Invalid API key"}});
  }
  const std::string path = r.path();
  if (path.starts_with(kRestPrefix)) {
    const std::string table = path.substr(kRestPrefix.size());
    return tables.handle(r.method, table, query_params(r.target), r.header("Prefer").value_or(""),
                         r.body);
  }
  if (path.starts_with(kStoragePrefix)) return storage(r);
  return json_error(404, {{"message", "no route"}});
}

bool FakeCloud::State::pause(std::chrono::milliseconds d) {
  std::unique_lock lock(mutex);
  return !changed.wait_for(lock, d, [&] { return stopping; });
}

void FakeCloud::State::serve(std::shared_ptr<asio::io_context> conn_io, tcp::socket socket,
                             int number) {
  boost::system::error_code ec;
  if (plain) {
    serve_requests(socket, conn_io);
  } else {
    ssl::stream<tcp::socket> stream(std::move(socket), tls);
    stream.handshake(ssl::stream_base::server, ec);
    if (!ec) {
      {
        const std::lock_guard lock(mutex);
        ++handshakes;
      }
      serve_requests(stream, conn_io);
    }
    socket = std::move(stream.next_layer());
  }
  {
    // Off the list before the socket closes, so a stopping fake never shuts a reused number.
    const std::lock_guard lock(mutex);
    open_fds.erase(number);
  }
  socket.close(ec);
}

template <typename Stream>
void FakeCloud::State::serve_requests(Stream& stream,
                                      const std::shared_ptr<asio::io_context>& conn_io) {
  boost::system::error_code ec;
  boost::beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(64 * 1024);
    parser.body_limit(body_limit);
    http::read(stream, buffer, parser, ec);
    if (ec) break;
    auto& req = parser.get();
    const std::uint64_t body_size = req.body().size();
    if (body_size > kept_body_limit) std::string().swap(req.body());
    FakeRequest logged{
        std::string(req.method_string()), std::string(req.target()), {}, req.body(), body_size,
        std::chrono::steady_clock::now()};
    for (const auto& field : req) {
      logged.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    {
      const std::lock_guard lock(mutex);
      log.push_back(logged);
    }
    changed.notify_all();

    if constexpr (std::is_same_v<Stream, ssl::stream<tcp::socket>>) {
      FakeUpgradeHandler take_over;
      {
        const std::lock_guard lock(mutex);
        take_over = upgrade;
      }
      if (take_over && boost::beast::websocket::is_upgrade(req)) {
        FakeUpgrade up{conn_io, stream, parser.release(), buffer};
        // Not taken: the request is gone with the parser, so the connection closes.
        (void)take_over(up);
        break;
      }
    }

    const std::optional<FakeAnswer> scripted = take_script(logged);
    if (scripted && scripted->delay.count() > 0 && !pause(scripted->delay)) break;
    if (scripted && scripted->close == FakeAnswer::Close::BeforeHead) break;
    if (scripted && scripted->close == FakeAnswer::Close::AfterHead) {
      std::string raw = fmt::format("HTTP/1.1 {} Scripted\r\nContent-Length: {}\r\n",
                                    scripted->status, scripted->body.size() + 100);
      for (const auto& [n, v] : scripted->headers) raw += fmt::format("{}: {}\r\n", n, v);
      raw += "\r\n" + scripted->body;
      asio::write(stream, asio::buffer(raw), ec);
      break;
    }
    const FakeReply reply =
        scripted ? FakeReply{scripted->status, scripted->body, scripted->headers} : answer(logged);
    http::response<http::string_body> res;
    res.version(11);
    res.result(static_cast<unsigned>(reply.status));
    for (const auto& [n, v] : reply.headers) res.set(n, v);
    res.body() = reply.body;
    res.keep_alive(req.keep_alive());
    res.prepare_payload();
    if (req.method() == http::verb::head) {
      // The length of the body a GET would get, and no body.
      http::response_serializer<http::string_body> head(res);
      http::write_header(stream, head, ec);
    } else {
      http::write(stream, res, ec);
    }
    if (ec || !req.keep_alive()) break;
  }
}

void FakeCloud::State::accept_loop() {
  for (;;) {
    boost::system::error_code ec;
    // Each connection its own io_context, so a taken-over one can run asynchronous work.
    auto conn_io = std::make_shared<asio::io_context>();
    tcp::socket socket(*conn_io);
    acceptor.accept(socket, ec);
    const std::lock_guard lock(mutex);
    if (stopping) return;
    if (ec) continue;
    socket.set_option(tcp::no_delay(true), ec);
    const int number = next_connection++;
    open_fds[number] = socket.native_handle();
    connections.emplace_back([this, number, conn_io, s = std::move(socket)]() mutable {
      serve(std::move(conn_io), std::move(s), number);
    });
  }
}

FakeCloud::FakeCloud(FakeCloudOptions options) : st_(std::make_shared<State>()) {
  st_->plain = options.plain_http;
  st_->body_limit = options.body_limit;
  st_->kept_body_limit = options.kept_body_limit;
  const TestCert ca = make_test_ca("hub test CA");
  st_->ca_pem = ca.cert_pem;
  const TestCert issuer = options.leaf_from_other_ca ? make_test_ca("hub other CA") : ca;
  const TestCert leaf = make_test_leaf(issuer, options.leaf_dns, options.leaf_ips);
  st_->tls.use_certificate_chain(asio::buffer(leaf.cert_pem));
  st_->tls.use_private_key(asio::buffer(leaf.key_pem), ssl::context::pem);

  const tcp::endpoint at(asio::ip::make_address("127.0.0.1"), 0);
  st_->acceptor.open(at.protocol());
  st_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  st_->acceptor.bind(at);
  st_->acceptor.listen();
  st_->port = st_->acceptor.local_endpoint().port();
  st_->acceptor_thread = std::thread([st = st_.get()] { st->accept_loop(); });
}

FakeCloud::~FakeCloud() {
  {
    const std::lock_guard lock(st_->mutex);
    st_->stopping = true;
    ::shutdown(st_->acceptor.native_handle(), SHUT_RDWR);
    for (const auto& [number, fd] : st_->open_fds) ::shutdown(fd, SHUT_RDWR);
  }
  st_->changed.notify_all();
  st_->acceptor_thread.join();
  // No thread is added once the acceptor has stopped.
  for (std::thread& t : st_->connections) t.join();
}

std::uint16_t FakeCloud::port() const { return st_->port; }

std::string FakeCloud::base_url() const {
  return fmt::format("{}://127.0.0.1:{}", st_->plain ? "http" : "https", st_->port);
}

const std::string& FakeCloud::ca_pem() const { return st_->ca_pem; }

void FakeCloud::create_table(const std::string& table) {
  const std::lock_guard lock(st_->mutex);
  st_->tables.create(table);
}

void FakeCloud::put_rows(const std::string& table, const json& rows) {
  const std::lock_guard lock(st_->mutex);
  st_->tables.put(table, rows);
}

void FakeCloud::set_unique(const std::string& table, std::vector<std::string> columns) {
  const std::lock_guard lock(st_->mutex);
  st_->tables.set_unique(table, std::move(columns));
}

json FakeCloud::rows(const std::string& table) const {
  const std::lock_guard lock(st_->mutex);
  return st_->tables.rows(table);
}

void create_recording_tables(FakeCloud& cloud) {
  cloud.create_table("pack_video_segments");
  cloud.set_unique("pack_video_segments", {"hub_id", "file_name"});
  cloud.create_table("pack_hub_recorder_status");
  cloud.set_unique("pack_hub_recorder_status", {"hub_id"});
  cloud.create_table("pack_video_keyframes");
  cloud.create_table("pack_video_fetch_requests");
  cloud.create_table("pack_video_windows");
}

std::optional<StoredObject> FakeCloud::object(const std::string& bucket,
                                              const std::string& path) const {
  const std::lock_guard lock(st_->mutex);
  auto it = st_->objects.find(bucket + "/" + path);
  if (it == st_->objects.end()) return std::nullopt;
  return it->second;
}

void FakeCloud::require_api_key(std::string key) {
  const std::lock_guard lock(st_->mutex);
  st_->api_key = std::move(key);
}

void FakeCloud::add_route(FakeRoute route) {
  const std::lock_guard lock(st_->mutex);
  st_->routes.push_back(std::move(route));
}

void FakeCloud::set_upgrade_handler(FakeUpgradeHandler handler) {
  const std::lock_guard lock(st_->mutex);
  st_->upgrade = std::move(handler);
}

void FakeCloud::script(FakeAnswer answer) {
  const std::lock_guard lock(st_->mutex);
  st_->scripts.push_back(std::move(answer));
}

std::vector<FakeRequest> FakeCloud::requests() const {
  const std::lock_guard lock(st_->mutex);
  return st_->log;
}

void FakeCloud::clear_requests() {
  const std::lock_guard lock(st_->mutex);
  st_->log.clear();
}

bool FakeCloud::wait_for_requests(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(st_->mutex);
  return st_->changed.wait_for(lock, limit, [&] { return st_->log.size() >= n; });
}

std::size_t FakeCloud::tls_connections() const {
  const std::lock_guard lock(st_->mutex);
  return st_->handshakes;
}

}  // namespace hub::testing
