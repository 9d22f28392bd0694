// Print queues on CUPS: each document is a PDF of page images, streamed to the queue while its
// pages come. libcups keeps a server and a connection per thread, and our calls run on any
// thread of the blocking pool, so every call here goes over a connection of our own to the one
// server chosen at construction; nothing relies on the thread's default.
#include <cups/cups.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <utility>

#include "core/platform/page_pdf.hpp"
#include "core/platform/print_queue.hpp"

namespace hub::platform::print_queue {
namespace {

constexpr double kPointsPerHundredthMm = 72.0 / 2540.0;
constexpr int kConnectTimeoutMs = 30'000;

struct HttpClose {
  void operator()(http_t* h) const { httpClose(h); }
};
using HttpPtr = std::unique_ptr<http_t, HttpClose>;

struct DestFree {
  void operator()(cups_dest_t* d) const { cupsFreeDests(1, d); }
};
using DestPtr = std::unique_ptr<cups_dest_t, DestFree>;

struct InfoFree {
  void operator()(cups_dinfo_t* i) const { cupsFreeDestInfo(i); }
};
using InfoPtr = std::unique_ptr<cups_dinfo_t, InfoFree>;

struct IppFree {
  void operator()(ipp_t* i) const { ippDelete(i); }
};

struct OptionsFree {
  int count = 0;
  cups_option_t* options = nullptr;
  OptionsFree() = default;
  OptionsFree(const OptionsFree&) = delete;
  OptionsFree& operator=(const OptionsFree&) = delete;
  ~OptionsFree() { cupsFreeOptions(count, options); }
  void add(const char* name, const std::string& value) {
    count = cupsAddOption(name, value.c_str(), count, &options);
  }
};

// Where the one server is: a socket path, or host and port.
struct Server {
  std::string host;
  int port = 0;
};

Server parse_server(std::string server) {
  if (server.empty()) {
    // Read once, on the constructing thread: CUPS_SERVER, then client.conf, then the default.
    return Server{cupsServer(), ippPort()};
  }
  Server s{server, ippPort()};
  if (server.front() == '/') return s;
  std::size_t colon = std::string::npos;
  if (server.front() == '[') {
    const auto close = server.find(']');
    if (close != std::string::npos && close + 1 < server.size() && server[close + 1] == ':') {
      colon = close + 1;
    }
  } else if (server.find(':') == server.rfind(':')) {
    colon = server.find(':');
  }
  if (colon != std::string::npos) {
    try {
      s.port = std::stoi(server.substr(colon + 1));
      s.host = server.substr(0, colon);
    } catch (const std::exception&) {
      // Not a port: leave the text to the resolver, which then names it in its error.
    }
  }
  if (s.host.size() > 2 && s.host.front() == '[' && s.host.back() == ']') {
    s.host = s.host.substr(1, s.host.size() - 2);
  }
  return s;
}

std::string cups_error_text(const char* fallback) {
  const char* text = cupsLastErrorString();
  if (cupsLastError() <= IPP_STATUS_OK_EVENTS_COMPLETE || text == nullptr || *text == '\0') {
    return fallback;
  }
  return text;
}

Error fail(const char* fallback) { return Error{cups_error_text(fallback)}; }

// Why a socket path takes no connection: libcups reports every failure as "Host is down".
std::string socket_error(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return std::strerror(ENAMETOOLONG);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::strerror(errno);
  const int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  const int err = errno;
  ::close(fd);
  return rc == 0 ? "connection failed" : std::strerror(err);
}

std::expected<HttpPtr, Error> connect(const Server& server) {
  HttpPtr http(httpConnect2(server.host.c_str(), server.port, nullptr, AF_UNSPEC,
                            HTTP_ENCRYPTION_IF_REQUESTED, 1, kConnectTimeoutMs, nullptr));
  if (!http) {
    const std::string why = server.host.starts_with('/') ? socket_error(server.host)
                                                         : cups_error_text("connection failed");
    return std::unexpected(Error{"cannot reach the print server: " + why});
  }
  return http;
}

DestPtr copy_dest(cups_dest_t* dest) {
  cups_dest_t* copy = nullptr;
  if (cupsCopyDest(dest, 0, &copy) != 1) return nullptr;
  return DestPtr(copy);
}

// Asks our server itself whether the queue exists: cupsGetNamedDest falls back to the thread's
// default server and to network browsing for a name it does not find.
std::expected<void, Error> check_exists(http_t* http, const std::string& name) {
  const std::string base = name.substr(0, name.find('/'));
  char uri[HTTP_MAX_URI];
  httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", ippPort(),
                   "/printers/%s", base.c_str());
  ipp_t* request = ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
               cupsUser());
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr,
               "printer-name");
  std::unique_ptr<ipp_t, IppFree> response(cupsDoRequest(http, request, "/"));
  if (!response || cupsLastError() > IPP_STATUS_OK_EVENTS_COMPLETE) {
    return std::unexpected(fail("no such print queue"));
  }
  return {};
}

const char* sides_keyword(Sides sides) {
  switch (sides) {
    case Sides::TwoSidedLongEdge:
      return CUPS_SIDES_TWO_SIDED_PORTRAIT;
    case Sides::TwoSidedShortEdge:
      return CUPS_SIDES_TWO_SIDED_LANDSCAPE;
    case Sides::OneSided:
      break;
  }
  return CUPS_SIDES_ONE_SIDED;
}

// What a context and the documents it started share: the queue and the connection jobs go
// over. A document withdrawn while it was being sent leaves the connection mid-request; it is
// dropped then and the next document reconnects.
struct JobLink {
  Server server;
  DestPtr dest;
  InfoPtr info;
  HttpPtr http;
  bool sending = false;

  std::expected<http_t*, Error> connection() {
    if (!http) {
      auto fresh = connect(server);
      if (!fresh) return std::unexpected(fresh.error());
      http = std::move(*fresh);
    }
    return http.get();
  }
};

class CupsDocument final : public Document {
 public:
  CupsDocument(std::shared_ptr<JobLink> link, int job_id, DeviceMode mode)
      : link_(std::move(link)),
        job_id_(job_id),
        mode_(std::move(mode)),
        pdf_([this](std::string_view bytes) { return write(bytes); }, compress_threads()) {}

  ~CupsDocument() override {
    if (state_ != State::Finished && state_ != State::Aborted) abort();
  }

  std::expected<void, Error> start_page() override {
    if (auto ok = expect_open(); !ok) return ok;
    if (in_page_) return std::unexpected(Error{"a page is already started"});
    in_page_ = true;
    return written(pdf_.start_page(mode_.sheet_width_pt, mode_.sheet_height_pt));
  }

  std::expected<void, Error> draw_page(const Bitmap& page) override {
    if (auto ok = expect_open(); !ok) return ok;
    if (!in_page_) return std::unexpected(Error{"no page is started"});
    if (page.bgra == nullptr || page.width <= 0 || page.height <= 0 || page.width > kMaxPageSide ||
        page.height > kMaxPageSide) {
      return std::unexpected(Error{"the page image has no usable size"});
    }
    // Alpha is ignored, as a printer does with a 32-bit bitmap. The image is written out here:
    // the caller's buffer is not read after this call.
    return written(pdf_.draw_image(
        {page.bgra, page.width, page.height, static_cast<std::size_t>(page.width) * 4}));
  }

  std::expected<void, Error> end_page() override {
    if (auto ok = expect_open(); !ok) return ok;
    if (!in_page_) return std::unexpected(Error{"no page is started"});
    in_page_ = false;
    return written(pdf_.end_page());
  }

  std::expected<void, Error> finish() override {
    if (auto ok = expect_open(); !ok) return ok;
    if (in_page_) {
      in_page_ = false;
      if (auto ok = written(pdf_.end_page()); !ok) return ok;
    }
    if (auto ok = written(pdf_.finish()); !ok) return ok;
    const ipp_status_t st =
        cupsFinishDestDocument(link_->http.get(), link_->dest.get(), link_->info.get());
    link_->sending = false;
    if (st > IPP_STATUS_OK_EVENTS_COMPLETE) {
      state_ = State::Failed;
      return std::unexpected(fail("the queue did not accept the document"));
    }
    state_ = State::Finished;
    return {};
  }

  void abort() override {
    if (state_ == State::Finished || state_ == State::Aborted) return;
    const bool was_sending = state_ == State::Open;
    state_ = State::Aborted;
    stopped_ = true;  // nothing more goes out
    // The job connection is mid-request: cancel over a connection of its own, then drop it.
    if (auto http = connect(link_->server)) {
      cupsCancelDestJob(http->get(), link_->dest.get(), job_id_);
    }
    if (was_sending || link_->sending) {
      link_->http.reset();
      link_->sending = false;
    }
  }

 private:
  enum class State { Open, Failed, Finished, Aborted };

  // Pages are deflated on a few threads at once; more buys little beside the rendering.
  static unsigned compress_threads() {
    return std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
  }

  bool write(std::string_view bytes) {
    if (stopped_) return false;
    if (bytes.empty()) return true;
    const http_status_t st = cupsWriteRequestData(link_->http.get(), bytes.data(), bytes.size());
    if (st != HTTP_STATUS_CONTINUE) {
      stopped_ = true;
      write_error_ = cups_error_text("the queue stopped taking the document");
      return false;
    }
    return true;
  }

  std::expected<void, Error> written(bool ok) {
    if (ok) return {};
    state_ = State::Failed;
    return std::unexpected(Error{
        write_error_.empty() ? std::string("the document could not be written") : write_error_});
  }

  std::expected<void, Error> expect_open() const {
    if (state_ != State::Open) return std::unexpected(Error{"the document is no longer open"});
    return {};
  }

  std::shared_ptr<JobLink> link_;
  int job_id_;
  DeviceMode mode_;
  State state_ = State::Open;
  bool stopped_ = false;
  bool in_page_ = false;
  std::string write_error_;
  PagePdfWriter pdf_;
};

class CupsContext final : public Context {
 public:
  CupsContext(std::shared_ptr<JobLink> link, DeviceMode mode)
      : link_(std::move(link)), mode_(std::move(mode)) {}

  std::expected<std::unique_ptr<Document>, Error> start_document(std::string_view title) override {
    if (link_->sending) return std::unexpected(Error{"a document is still being sent"});
    auto http = link_->connection();
    if (!http) return std::unexpected(http.error());
    const std::string name(title);
    OptionsFree options;
    if (mode_.copies > 1) options.add(CUPS_COPIES, std::to_string(mode_.copies));
    options.add(CUPS_SIDES, sides_keyword(mode_.sides));
    if (!mode_.media.empty()) options.add(CUPS_MEDIA, mode_.media);
    int job_id = 0;
    if (cupsCreateDestJob(*http, link_->dest.get(), link_->info.get(), &job_id, name.c_str(),
                          options.count, options.options) > IPP_STATUS_OK_EVENTS_COMPLETE ||
        job_id <= 0) {
      return std::unexpected(fail("the queue did not accept the job"));
    }
    link_->sending = true;
    // From here on the document owns the job: an error below withdraws it.
    auto doc = std::make_unique<CupsDocument>(link_, job_id, mode_);
    if (cupsStartDestDocument(*http, link_->dest.get(), link_->info.get(), job_id, name.c_str(),
                              CUPS_FORMAT_PDF, 0, nullptr, 1) != HTTP_STATUS_CONTINUE) {
      auto error = fail("the queue did not accept the document");
      doc->abort();
      return std::unexpected(std::move(error));
    }
    return std::unique_ptr<Document>(std::move(doc));
  }

 private:
  std::shared_ptr<JobLink> link_;
  DeviceMode mode_;
};

class CupsQueue final : public Queue {
 public:
  CupsQueue(Server server, HttpPtr http, DestPtr dest)
      : server_(std::move(server)), http_(std::move(http)), dest_(std::move(dest)) {}

  std::expected<DeviceMode, Error> read_device_mode() override {
    auto info = dest_info();
    if (!info) return std::unexpected(info.error());
    DeviceMode mode;
    // The queue's media-default names the paper; its size is the named size. libcups's
    // cupsGetDestMediaDefault ignores media-default (it gave US Letter for an A4 queue).
    ipp_attribute_t* media_default = cupsFindDestDefault(http_.get(), dest_.get(), *info, "media");
    const char* name = media_default ? ippGetString(media_default, 0, nullptr) : nullptr;
    cups_size_t size{};
    if (name != nullptr && *name != '\0') {
      mode.media = name;
      pwg_media_t* pwg = pwgMediaForPWG(name);
      if (pwg == nullptr) pwg = pwgMediaForLegacy(name);
      if (pwg == nullptr) pwg = pwgMediaForPPD(name);
      if (pwg != nullptr) {
        size.width = pwg->width;
        size.length = pwg->length;
      } else {
        cupsGetDestMediaByName(http_.get(), dest_.get(), *info, name, CUPS_MEDIA_FLAGS_DEFAULT,
                               &size);
      }
    } else if (cupsGetDestMediaDefault(http_.get(), dest_.get(), *info, CUPS_MEDIA_FLAGS_DEFAULT,
                                       &size) == 1) {
      mode.media = size.media;
    }
    if (mode.media.empty() || size.width <= 0 || size.length <= 0) {
      return std::unexpected(fail("the queue has no default paper"));
    }
    mode.sheet_width_pt = size.width * kPointsPerHundredthMm;
    mode.sheet_height_pt = size.length * kPointsPerHundredthMm;
    return mode;
  }

  std::expected<DeviceMode, Error> apply(const DeviceMode& base, const JobSettings& job) override {
    auto info = dest_info();
    if (!info) return std::unexpected(info.error());
    DeviceMode mode = base;
    switch (job.paper) {
      case Paper::A4:
        mode.media = CUPS_MEDIA_A4;
        mode.sheet_width_pt = 21000 * kPointsPerHundredthMm;
        mode.sheet_height_pt = 29700 * kPointsPerHundredthMm;
        break;
      case Paper::Letter:
        mode.media = CUPS_MEDIA_LETTER;
        mode.sheet_width_pt = 612;
        mode.sheet_height_pt = 792;
        break;
      case Paper::QueueDefault:
        break;
    }
    mode.sides = job.sides;
    mode.copies = job.copies > 1 && copies_supported(*info, job.copies) ? job.copies : 1;
    return mode;
  }

  std::expected<std::unique_ptr<Context>, Error> create_context(const DeviceMode& mode) override {
    auto link = std::make_shared<JobLink>();
    link->server = server_;
    auto http = connect(server_);
    if (!http) return std::unexpected(http.error());
    link->http = std::move(*http);
    link->dest = copy_dest(dest_.get());
    if (!link->dest) return std::unexpected(Error{"out of memory"});
    link->info.reset(cupsCopyDestInfo(link->http.get(), link->dest.get()));
    if (!link->info) return std::unexpected(fail("the queue's settings cannot be read"));
    return std::make_unique<CupsContext>(std::move(link), mode);
  }

 private:
  std::expected<cups_dinfo_t*, Error> dest_info() {
    if (!info_) {
      info_.reset(cupsCopyDestInfo(http_.get(), dest_.get()));
      if (!info_) return std::unexpected(fail("the queue's settings cannot be read"));
    }
    return info_.get();
  }

  bool copies_supported(cups_dinfo_t* info, int copies) {
    ipp_attribute_t* attr = cupsFindDestSupported(http_.get(), dest_.get(), info, CUPS_COPIES);
    if (attr == nullptr) return false;
    switch (ippGetValueTag(attr)) {
      case IPP_TAG_RANGE: {
        int upper = 0;
        const int lower = ippGetRange(attr, 0, &upper);
        return lower <= copies && copies <= upper;
      }
      case IPP_TAG_INTEGER:
        return copies <= ippGetInteger(attr, 0);
      default:
        return false;
    }
  }

  Server server_;
  HttpPtr http_;
  DestPtr dest_;
  InfoPtr info_;
};

class CupsBackend final : public Backend {
 public:
  explicit CupsBackend(Server server) : server_(std::move(server)) {}

  std::expected<std::unique_ptr<Queue>, Error> open(std::string_view queue_name) override {
    const std::string name(queue_name);
    if (name.empty()) return std::unexpected(Error{"no such print queue"});
    auto http = connect(server_);
    if (!http) return std::unexpected(http.error());
    if (auto ok = check_exists(http->get(), name); !ok) return std::unexpected(ok.error());
    DestPtr dest(cupsGetNamedDest(http->get(), name.c_str(), nullptr));
    if (!dest) return std::unexpected(fail("no such print queue"));
    return std::make_unique<CupsQueue>(server_, std::move(*http), std::move(dest));
  }

 private:
  Server server_;
};

}  // namespace

std::shared_ptr<Backend> cups_backend(std::string server) {
  return std::make_shared<CupsBackend>(parse_server(std::move(server)));
}

}  // namespace hub::platform::print_queue
