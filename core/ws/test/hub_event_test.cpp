#include "core/ws/hub_event.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <type_traits>
#include <variant>

namespace hub::ws {
namespace {

struct Sample {
  std::string zeta;
  std::optional<int> alpha;
};

const base::RecordDesc& describe(std::type_identity<Sample>) {
  using T = Sample;
  static constexpr base::FieldDesc fields[] = {
      base::field<&T::zeta>("zeta"),
      base::field<&T::alpha>("alpha"),
  };
  static constexpr base::RecordDesc desc{"Sample", fields};
  return desc;
}

TEST(HubEvent, WireTextHasTheNameEscapedAndTheDataAsGiven) {
  struct Case {
    std::string name;
    std::string data;
    std::string text;
  };
  const Case cases[] = {
      {"print.job_completed", R"({"job_id":"j1","ok":true})",
       R"({"event":"print.job_completed","data":{"job_id":"j1","ok":true}})"},
      {"a\"b\\c\n", "[]", R"({"event":"a\"b\\c\n","data":[]})"},
      {"称重", "null", R"({"event":"称重","data":null})"},
  };
  for (const Case& c : cases) {
    const HubEvent event(c.name, c.data);
    EXPECT_EQ(event.name(), c.name);
    EXPECT_EQ(event.text(), c.text);
    EXPECT_EQ(serialize_hub_event(event), c.text);
  }
  // A record is written with its keys in declared order, absent optionals left out.
  EXPECT_EQ(HubEvent::of("x", Sample{"z", 1}).text(),
            R"({"event":"x","data":{"zeta":"z","alpha":1}})");
  EXPECT_EQ(HubEvent::of("x", Sample{"z", std::nullopt}).text(),
            R"({"event":"x","data":{"zeta":"z"}})");
}

TEST(HubEvent, CopiesShareOneText) {
  const HubEvent event("scale.weight", R"({"weight_g":1.5})");
  const HubEvent copy = event;  // NOLINT(performance-unnecessary-copy-initialization)
  EXPECT_EQ(&copy.text(), &event.text());
}

TEST(EventBus, ReceiversSeeWhatIsPublishedFromTheirSubscriptionOn) {
  EventBus bus;
  EXPECT_EQ(bus.receiver_count(), 0u);
  bus.publish(HubEvent("e", "1"));  // nobody listens: dropped
  auto first = bus.subscribe();
  bus.publish(HubEvent("e", "2"));
  auto second = bus.subscribe();
  bus.publish(HubEvent("e", "3"));
  EXPECT_EQ(bus.receiver_count(), 2u);

  auto texts = [](rt::Receiver<HubEvent>& rx) {
    std::string out;
    while (auto e = rx.try_recv()) out += e->text() + ";";
    return out;
  };
  EXPECT_EQ(texts(first), R"({"event":"e","data":2};{"event":"e","data":3};)");
  EXPECT_EQ(texts(second), R"({"event":"e","data":3};)");
  { [[maybe_unused]] auto gone = std::move(second); }
  EXPECT_EQ(bus.receiver_count(), 1u);
}

TEST(EventBus, ALaggingReceiverSkipsTheOldest) {
  EventBus bus;
  auto rx = bus.subscribe();
  const std::size_t extra = 10;
  for (std::size_t i = 0; i < EventBus::kCapacity + extra; ++i) {
    bus.publish(HubEvent("e", std::to_string(i)));
  }
  auto lagged = rx.try_recv();
  ASSERT_FALSE(lagged);
  ASSERT_TRUE(std::holds_alternative<rt::Lagged>(lagged.error()));
  EXPECT_EQ(std::get<rt::Lagged>(lagged.error()).missed, extra);
  for (std::size_t i = extra; i < EventBus::kCapacity + extra; ++i) {
    auto e = rx.try_recv();
    ASSERT_TRUE(e) << i;
    EXPECT_EQ(e->text(), R"({"event":"e","data":)" + std::to_string(i) + "}");
  }
  EXPECT_FALSE(rx.try_recv());
}

}  // namespace
}  // namespace hub::ws
