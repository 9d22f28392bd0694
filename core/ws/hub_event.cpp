#include "core/ws/hub_event.hpp"

#include <utility>

#include "core/base/json_write.hpp"

namespace hub::ws {

HubEvent::HubEvent(std::string_view name, std::string_view data) {
  auto body = std::make_shared<Body>();
  body->name = std::string(name);
  base::JsonObjectWriter o(body->text);
  o.begin();
  base::write_json_string(o.key("event"), name);
  o.key("data") += data;
  o.end();
  body_ = std::move(body);
}

EventBus::EventBus() : sender_(rt::Broadcast<HubEvent>::open(kCapacity)) {}

void EventBus::publish(HubEvent event) {
  // No open connection: the push reaches nobody, like every push.
  (void)sender_.send(std::move(event));
}

rt::Receiver<HubEvent> EventBus::subscribe() const { return sender_.subscribe(); }

std::size_t EventBus::receiver_count() const { return sender_.receiver_count(); }

}  // namespace hub::ws
