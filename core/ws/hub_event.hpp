#pragma once
// The events pushed to every WebSocket connection, and the bus that carries them. Each area
// defines its own payloads; an event carries its wire text, written once however many
// connections send it.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "core/base/json_record.hpp"
#include "core/rt/broadcast.hpp"

namespace hub::ws {

class HubEvent {
 public:
  // `data` is the JSON text of the payload.
  HubEvent(std::string_view name, std::string_view data);

  // The event with the record written directly (keys in declared order).
  template <typename Record>
  static HubEvent of(std::string_view name, const Record& data) {
    return HubEvent(name, base::to_json_text(data));
  }

  std::string_view name() const { return body_->name; }
  // {"event": name, "data": data}, as sent.
  const std::string& text() const { return body_->text; }

 private:
  struct Body {
    std::string name;
    std::string text;
  };
  std::shared_ptr<const Body> body_;
};

// The text as sent.
inline const std::string& serialize_hub_event(const HubEvent& event) { return event.text(); }

// One hub-wide channel of 64 events; a receiver that falls behind skips the oldest.
class EventBus {
 public:
  static constexpr std::size_t kCapacity = 64;
  EventBus();
  EventBus(const EventBus&) = delete;
  EventBus& operator=(const EventBus&) = delete;

  // Reaches every receiver subscribed now; with none the event is dropped.
  void publish(HubEvent event);
  // Sees the events published from now on.
  rt::Receiver<HubEvent> subscribe() const;
  std::size_t receiver_count() const;

 private:
  rt::Sender<HubEvent> sender_;
};

}  // namespace hub::ws
