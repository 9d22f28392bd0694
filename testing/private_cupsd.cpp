#include "testing/private_cupsd.hpp"

#include <cups/cups.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "core/rt/process.hpp"

namespace hub::testing {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Minimal: A4 and Letter, duplex, and a filter that hands the PDF on unchanged (a queue
// without any filter never opens its file device).
constexpr const char* kPassthroughPpd = R"PPD(*PPD-Adobe: "4.3"
*FormatVersion: "4.3"
*FileVersion: "1.0"
*LanguageVersion: English
*LanguageEncoding: ISOLatin1
*PCFileName: "PASSTHRU.PPD"
*Manufacturer: "Test"
*Product: "(Test)"
*ModelName: "Test PDF passthrough"
*ShortNickName: "Test PDF passthrough"
*NickName: "Test PDF passthrough"
*PSVersion: "(3010.000) 0"
*LanguageLevel: "3"
*ColorDevice: False
*DefaultColorSpace: Gray
*FileSystem: False
*Throughput: "1"
*LandscapeOrientation: Plus90
*TTRasterizer: Type42
*cupsVersion: 2.4
*cupsManualCopies: False
*cupsFilter2: "application/pdf application/vnd.cups-pdf 0 gziptoany"
*OpenUI *PageSize/Media Size: PickOne
*OrderDependency: 10 AnySetup *PageSize
*DefaultPageSize: A4
*PageSize A4/A4: ""
*PageSize Letter/US Letter: ""
*CloseUI: *PageSize
*OpenUI *Duplex/2-Sided: PickOne
*OrderDependency: 20 AnySetup *Duplex
*DefaultDuplex: None
*Duplex None/Off: ""
*Duplex DuplexNoTumble/Long Edge: ""
*Duplex DuplexTumble/Short Edge: ""
*CloseUI: *Duplex
*DefaultImageableArea: A4
*ImageableArea A4/A4: "0 0 595 842"
*ImageableArea Letter/US Letter: "0 0 612 792"
*DefaultPaperDimension: A4
*PaperDimension A4/A4: "595 842"
*PaperDimension Letter/US Letter: "612 792"
)PPD";

std::optional<std::string> find_tool(const std::string& name) {
  std::vector<std::string> dirs;
  if (const char* path = ::getenv("PATH")) {
    std::stringstream ss(path);
    for (std::string d; std::getline(ss, d, ':');) dirs.push_back(d);
  }
  dirs.insert(dirs.end(), {"/usr/sbin", "/usr/bin", "/sbin", "/bin"});
  for (const auto& d : dirs) {
    if (d.empty()) continue;
    const fs::path p = fs::path(d) / name;
    if (::access(p.c_str(), X_OK) == 0) return p.string();
  }
  return std::nullopt;
}

std::string need_tool(const std::string& name) {
  auto p = find_tool(name);
  if (!p) throw std::runtime_error("private cupsd: " + name + " is not installed");
  return *p;
}

void write_file(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("private cupsd: cannot write " + path.string());
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

const char* state_name(int state) {
  switch (state) {
    case IPP_JSTATE_PENDING:
      return "pending";
    case IPP_JSTATE_HELD:
      return "held";
    case IPP_JSTATE_PROCESSING:
      return "processing";
    case IPP_JSTATE_STOPPED:
      return "stopped";
    case IPP_JSTATE_CANCELED:
      return "canceled";
    case IPP_JSTATE_ABORTED:
      return "aborted";
    case IPP_JSTATE_COMPLETED:
      return "completed";
    default:
      return "unknown";
  }
}

}  // namespace

struct PrivateCupsd::Daemon {
  boost::asio::io_context io;
  std::optional<rt::Process> process;
};

bool PrivateCupsd::installed() {
  return find_tool("cupsd") && find_tool("lpadmin") && find_tool("lpstat");
}

PrivateCupsd::PrivateCupsd() : PrivateCupsd(Options{}) {}

PrivateCupsd::PrivateCupsd(Options options)
    : options_(options), daemon_(std::make_unique<Daemon>()) {
  const std::string cupsd = need_tool("cupsd");
  std::string tmpl = (fs::temp_directory_path() / "hubcupsd-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("private cupsd: mkdtemp failed");
  dir_ = tmpl;
  // cupsd runs filters and backends as lp: they must reach the spool and the PPD.
  fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  for (const char* sub : {"etc", "spool", "spool/tmp", "cache", "state", "log", "out"}) {
    fs::create_directories(dir_ / sub);
  }
  socket_ = (dir_ / "state" / "cups.sock").string();
  const std::string d = dir_.string();
  write_file(dir_ / "etc" / "cups-files.conf", "ServerRoot " + d +
                                                   "/etc\n"
                                                   "RequestRoot " +
                                                   d +
                                                   "/spool\n"
                                                   "TempDir " +
                                                   d +
                                                   "/spool/tmp\n"
                                                   "CacheDir " +
                                                   d +
                                                   "/cache\n"
                                                   "StateDir " +
                                                   d +
                                                   "/state\n"
                                                   "AccessLog " +
                                                   d +
                                                   "/log/access_log\n"
                                                   "ErrorLog " +
                                                   d +
                                                   "/log/error_log\n"
                                                   "PageLog " +
                                                   d +
                                                   "/log/page_log\n"
                                                   "FileDevice Yes\n"
                                                   "User lp\n"
                                                   "Group lp\n"
                                                   "SystemGroup root\n");
  write_file(dir_ / "etc" / "cupsd.conf",
             "LogLevel warn\n"
             "Listen " +
                 socket_ +
                 "\n"
                 "Browsing No\n"
                 "WebInterface No\n"
                 "DefaultAuthType None\n"
                 "MaxCopies " +
                 std::to_string(options_.max_copies) +
                 "\n"
                 "<Location />\n  Order allow,deny\n  Allow localhost\n</Location>\n"
                 "<Policy default>\n  <Limit All>\n    Order deny,allow\n  </Limit>\n</Policy>\n");
  write_file(dir_ / "passthru.ppd", kPassthroughPpd);

  const std::string conf = d + "/etc/cupsd.conf";
  const std::string files = d + "/etc/cups-files.conf";
  auto checked = rt::run_capture({cupsd, "-t", "-c", conf, "-s", files}, 10s);
  if (!checked || !checked->status.success()) {
    throw std::runtime_error("private cupsd: the configuration does not pass cupsd -t: " +
                             (checked ? checked->out : std::string("(did not run)")) + error_log());
  }

  rt::ProcessOptions o;
  o.argv = {cupsd, "-f", "-c", conf, "-s", files};
  o.err = rt::Stdio::Null;
  auto spawned = rt::Process::spawn(daemon_->io.get_executor(), o);
  if (!spawned) throw std::runtime_error("private cupsd: " + spawned.error().message);
  daemon_->process.emplace(std::move(*spawned));

  // The socket appears once cupsd listens; lpstat then proves it answers.
  const std::string lpstat = need_tool("lpstat");
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    if (fs::exists(socket_)) {
      auto r = rt::run_capture({"env", "CUPS_SERVER=" + socket_, lpstat, "-r"}, 5s);
      if (r && r->status.success() && r->out.find("is running") != std::string::npos) break;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      throw std::runtime_error("private cupsd: the scheduler did not come up: " + error_log());
    }
    std::this_thread::sleep_for(2ms);
  }
}

PrivateCupsd::~PrivateCupsd() {
  if (daemon_ && daemon_->process) {
    boost::asio::co_spawn(daemon_->io, daemon_->process->stop(5s), boost::asio::detached);
    daemon_->io.run();
    daemon_->process.reset();
  }
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

std::string PrivateCupsd::error_log() const { return read_file(dir_ / "log" / "error_log"); }

void PrivateCupsd::add(const std::string& name, const std::string& device_uri) {
  const std::string lpadmin = need_tool("lpadmin");
  auto r = rt::run_capture({"env", "CUPS_SERVER=" + socket_, lpadmin, "-p", name, "-E", "-v",
                            device_uri, "-P", (dir_ / "passthru.ppd").string()},
                           10s);
  if (!r || !r->status.success()) {
    throw std::runtime_error("private cupsd: lpadmin failed for " + name + ": " + error_log());
  }
}

void PrivateCupsd::add_queue(const std::string& name) {
  add(name, "file://" + (dir_ / "out" / (name + ".out")).string());
}

void PrivateCupsd::add_null_queue(const std::string& name) { add(name, "file:///dev/null"); }

void PrivateCupsd::reject_jobs(const std::string& name) {
  auto r = rt::run_capture({"env", "CUPS_SERVER=" + socket_, need_tool("cupsreject"), name}, 10s);
  if (!r || !r->status.success()) {
    throw std::runtime_error("private cupsd: cupsreject failed for " + name + ": " + error_log());
  }
}

std::string PrivateCupsd::output(const std::string& queue) const {
  return read_file(dir_ / "out" / (queue + ".out"));
}

std::vector<CupsJob> PrivateCupsd::jobs(const std::string& queue) const {
  std::vector<CupsJob> result;
  http_t* http = httpConnect2(socket_.c_str(), ippPort(), nullptr, AF_UNSPEC,
                              HTTP_ENCRYPTION_IF_REQUESTED, 1, 10000, nullptr);
  if (http == nullptr) return result;
  char uri[HTTP_MAX_URI];
  httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", ippPort(),
                   "/printers/%s", queue.c_str());
  static const char* const kAttrs[] = {"job-id", "job-name", "copies",
                                       "sides",  "media",    "job-state"};
  ipp_t* request = ippNewRequest(IPP_OP_GET_JOBS);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
               cupsUser());
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "which-jobs", nullptr, "all");
  ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                static_cast<int>(std::size(kAttrs)), nullptr, kAttrs);
  ipp_t* response = cupsDoRequest(http, request, "/");
  httpClose(http);
  if (response == nullptr) return result;
  CupsJob job;
  auto flush = [&] {
    if (job.id > 0) result.push_back(job);
    job = CupsJob{};
  };
  for (ipp_attribute_t* a = ippFirstAttribute(response); a != nullptr;
       a = ippNextAttribute(response)) {
    if (ippGetName(a) == nullptr) {  // a group separator: the next job
      flush();
      continue;
    }
    if (ippGetGroupTag(a) != IPP_TAG_JOB) continue;
    const std::string name = ippGetName(a);
    if (name == "job-id") job.id = ippGetInteger(a, 0);
    if (name == "job-name") job.name = ippGetString(a, 0, nullptr);
    if (name == "copies") job.copies = ippGetInteger(a, 0);
    if (name == "sides") job.sides = ippGetString(a, 0, nullptr);
    if (name == "media") job.media = ippGetString(a, 0, nullptr);
    if (name == "job-state") job.state = state_name(ippGetInteger(a, 0));
  }
  flush();
  ippDelete(response);
  std::sort(result.begin(), result.end(),
            [](const CupsJob& a, const CupsJob& b) { return a.id < b.id; });
  return result;
}

std::vector<CupsJob> PrivateCupsd::wait_jobs_done(const std::string& queue, std::size_t count,
                                                  std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto all = jobs(queue);
    const bool done = all.size() >= count && std::all_of(all.begin(), all.end(),
                                                         [](const CupsJob& j) { return j.done(); });
    if (done || std::chrono::steady_clock::now() > deadline) return all;
    std::this_thread::sleep_for(5ms);
  }
}

}  // namespace hub::testing
