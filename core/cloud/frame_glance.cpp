#include "core/cloud/frame_glance.hpp"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <functional>

namespace hub::cloud {
namespace {

// Walks text taken to be JSON without checking it. A surprise stops the walk; the caller then
// knows nothing.
class Skim {
 public:
  explicit Skim(std::string_view text) : t_(text) {}

  bool at(char c) {
    space();
    return at_ < t_.size() && t_[at_] == c;
  }
  bool eat(char c) {
    if (!at(c)) return false;
    ++at_;
    return true;
  }

  // A text at the cursor: its bytes between the quotes, as written; `escaped` when they hold
  // a backslash (the text then differs from its bytes).
  bool text(std::string_view& out, bool& escaped) {
    if (!eat('"')) return false;
    const std::size_t begin = at_;
    escaped = false;
    for (;;) {
      const char* quote = find('"');
      if (quote == nullptr) return false;
      const std::size_t end = static_cast<std::size_t>(quote - t_.data());
      const void* slash = std::memchr(t_.data() + at_, '\\', end - at_);
      if (slash == nullptr) {
        out = t_.substr(begin, end - begin);
        at_ = end + 1;
        return true;
      }
      escaped = true;
      at_ = static_cast<std::size_t>(static_cast<const char*>(slash) - t_.data()) + 2;
      if (at_ > t_.size()) return false;
    }
  }

  // One value of any kind.
  bool skip() {
    std::string_view ignored;
    bool escaped = false;
    if (at('"')) return text(ignored, escaped);
    if (at_ >= t_.size()) return false;
    if (t_[at_] != '{' && t_[at_] != '[') {
      const std::size_t from = at_;
      while (at_ < t_.size() && !is_space(t_[at_]) && t_[at_] != ',' && t_[at_] != '}' &&
             t_[at_] != ']') {
        ++at_;
      }
      return at_ > from;
    }
    std::size_t depth = 0;
    while (at_ < t_.size()) {
      const char c = t_[at_];
      if (c == '"') {
        if (!text(ignored, escaped)) return false;
        continue;
      }
      ++at_;
      if (c == '{' || c == '[') {
        ++depth;
      } else if ((c == '}' || c == ']') && --depth == 0) {
        return true;
      }
    }
    return false;
  }

  // The object at the cursor: `member(name, escaped)` reads each member's value.
  template <class F>
  bool object(F&& member) {
    if (!eat('{')) return false;
    if (eat('}')) return true;
    for (;;) {
      std::string_view name;
      bool escaped = false;
      if (!text(name, escaped) || !eat(':') || !member(name, escaped)) return false;
      if (!eat(',')) return eat('}');
    }
  }

 private:
  static bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
  void space() {
    while (at_ < t_.size() && is_space(t_[at_])) ++at_;
  }
  const char* find(char c) const {
    return static_cast<const char*>(std::memchr(t_.data() + at_, c, t_.size() - at_));
  }

  std::string_view t_;
  std::size_t at_ = 0;
};

// The walk of one frame. A repeated name is read by its last member, which this walk does not
// follow, and an escaped name may spell one it looks for: both leave it unsure.
struct Walk {
  Skim k;
  bool unsure = false;
  int events = 0;
  bool changes = false;  // "event" is "postgres_changes"
  int payloads = 0, datas = 0, records = 0, devices = 0;
  std::string_view device;

  explicit Walk(std::string_view text) : k(text) {}

  // True when `name` is `want`; counts it, and gives up on an escaped or a repeated one.
  bool is(std::string_view name, bool escaped, std::string_view want, int& seen) {
    if (escaped) unsure = true;
    if (escaped || name != want) return false;
    if (++seen > 1) unsure = true;
    return true;
  }
  // A plain text value, else none; an escaped one leaves the walk unsure.
  bool plain_text(std::string_view& out) {
    bool escaped = false;
    if (!k.text(out, escaped)) return false;
    if (escaped) unsure = true;
    return !escaped;
  }

  bool record() {
    return k.object([&](std::string_view name, bool escaped) {
      if (!is(name, escaped, "device_id", devices)) return !unsure && k.skip();
      if (!k.at('"')) return k.skip();
      return plain_text(device);
    });
  }
  bool data() {
    return k.object([&](std::string_view name, bool escaped) {
      if (!is(name, escaped, "record", records)) return !unsure && k.skip();
      return k.at('{') ? !unsure && record() : !unsure && k.skip();
    });
  }
  bool payload() {
    return k.object([&](std::string_view name, bool escaped) {
      if (!is(name, escaped, "data", datas)) return !unsure && k.skip();
      return k.at('{') ? !unsure && data() : !unsure && k.skip();
    });
  }
  bool frame() {
    return k.object([&](std::string_view name, bool escaped) {
      if (is(name, escaped, "event", events)) {
        if (unsure) return false;
        if (!k.at('"')) return k.skip();
        std::string_view value;
        if (!plain_text(value)) return false;
        changes = value == "postgres_changes";
        return true;
      }
      if (unsure) return false;
      if (!is(name, escaped, "payload", payloads)) return k.skip();
      return k.at('{') ? !unsure && payload() : !unsure && k.skip();
    });
  }
};

}  // namespace

FrameGlance glance_realtime_frame(std::string_view text) {
  Walk w(text);
  // Anything but an object is no notification, JSON or not.
  if (!w.k.at('{')) return {FrameGlance::Kind::NotNotification, {}};
  if (!w.frame() || w.unsure) return {};
  if (!w.changes || w.records == 0) return {FrameGlance::Kind::NotNotification, {}};
  return {FrameGlance::Kind::Notification, w.device};
}

std::optional<bool> names_a_device_among(std::string_view text,
                                         const std::function<bool(std::string_view)>& known) {
  if (text.find('\\') != std::string_view::npos) return std::nullopt;
  static constexpr std::string_view kName = "\"device_id\"";
  static const std::boyer_moore_horspool_searcher name(kName.begin(), kName.end());
  const auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  for (auto at = std::search(text.begin(), text.end(), name); at != text.end();
       at = std::search(at, text.end(), name)) {
    at += static_cast<std::ptrdiff_t>(kName.size());
    auto i = std::find_if_not(at, text.end(), is_space);
    if (i == text.end() || *i != ':') continue;
    i = std::find_if_not(i + 1, text.end(), is_space);
    if (i == text.end() || *i != '"') continue;
    const auto end = std::find(i + 1, text.end(), '"');
    if (end == text.end()) return std::nullopt;
    if (known(std::string_view(i + 1, end))) return true;
  }
  return false;
}

}  // namespace hub::cloud
