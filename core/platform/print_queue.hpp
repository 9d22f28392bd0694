#pragma once
// Print queues: open a queue by name, read its device mode and apply a job's paper, sides and
// copies to it, then send documents page by page, each page one bitmap stretched over the whole
// sheet. Queues are never enumerated. Callers are handed their backend: CUPS in the hub, a
// recording queue in tests. Every call blocks; none may run on an io thread.
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace hub::platform::print_queue {

// A failed step, with the system's display text.
struct Error {
  std::string text;
};

enum class Paper : std::uint8_t { QueueDefault, A4, Letter };
enum class Sides : std::uint8_t { OneSided, TwoSidedLongEdge, TwoSidedShortEdge };

// What a job asks of the queue.
struct JobSettings {
  Paper paper = Paper::QueueDefault;
  Sides sides = Sides::OneSided;
  std::uint16_t copies = 1;
  friend bool operator==(const JobSettings&, const JobSettings&) = default;
};

// The settings a document is sent with: the queue's own (as read) or a job's (as applied).
struct DeviceMode {
  std::string media;          // the media name the queue is given, e.g. "iso_a4_210x297mm"
  double sheet_width_pt = 0;  // the whole sheet, in points of 1/72 inch
  double sheet_height_pt = 0;
  Sides sides = Sides::OneSided;
  std::uint16_t copies = 1;  // the copies the queue itself makes of each document
  friend bool operator==(const DeviceMode&, const DeviceMode&) = default;
};

// The longest side of a page image a queue draws, in pixels.
inline constexpr int kMaxPageSide = 1 << 15;

// One page image: `width` × `height` pixels, top-down rows of exactly width × 4 bytes, bytes
// blue, green, red, alpha (cairo's ARGB32 on a little-endian machine). Borrowed for the call.
struct Bitmap {
  const std::uint8_t* bgra = nullptr;
  int width = 0;
  int height = 0;
};

// A document being sent. Destroying one that was neither finished nor aborted aborts it.
class Document {
 public:
  virtual ~Document() = default;
  virtual std::expected<void, Error> start_page() = 0;
  // Stretches the bitmap over the whole sheet on both axes; the bitmap may be released once
  // end_page has returned. A side above kMaxPageSide is refused.
  virtual std::expected<void, Error> draw_page(const Bitmap& page) = 0;
  virtual std::expected<void, Error> end_page() = 0;
  // Hands the complete document to the queue.
  virtual std::expected<void, Error> finish() = 0;
  // Withdraws the document; nothing of it is printed. Never fails.
  virtual void abort() = 0;
};

// A connection to the queue for sending documents with one device mode.
class Context {
 public:
  virtual ~Context() = default;
  // Starts a document with the given title.
  virtual std::expected<std::unique_ptr<Document>, Error> start_document(
      std::string_view title) = 0;
};

// An opened queue.
class Queue {
 public:
  virtual ~Queue() = default;
  // The queue's current device mode: its default media and sheet, one-sided, one copy.
  virtual std::expected<DeviceMode, Error> read_device_mode() = 0;
  // `base` with the job's settings applied as far as the queue supports them: an unsupported
  // copy count leaves fewer copies in the result; paper QueueDefault keeps `base`'s media. An
  // error means the queue refused the settings; the caller then sends with `base`.
  virtual std::expected<DeviceMode, Error> apply(const DeviceMode& base,
                                                 const JobSettings& job) = 0;
  virtual std::expected<std::unique_ptr<Context>, Error> create_context(const DeviceMode& mode) = 0;
};

class Backend {
 public:
  virtual ~Backend() = default;
  virtual std::expected<std::unique_ptr<Queue>, Error> open(std::string_view queue_name) = 0;
};

// The CUPS backend talking to one server on every thread: `server` as libcups takes it
// ("host:port" or a socket path); empty: the one libcups would choose (CUPS_SERVER included),
// read once, here.
std::shared_ptr<Backend> cups_backend(std::string server = {});

}  // namespace hub::platform::print_queue
