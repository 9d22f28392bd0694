#include "core/ws/request.hpp"

#include <utility>

#include "core/base/json_record.hpp"

namespace hub::ws {
namespace {

// The params as the record reader sees them: checked (nothing in them nested too deep), then
// moved out of the parsed tree, not copied.
struct ParamsSeen {};

base::ReadResult read_value(const base::Value& v, ParamsSeen&, const base::ReadOptions&) {
  if (const base::Value* deep = base::record_detail::first_too_deep(v)) {
    return std::unexpected(base::record_detail::too_deep(*deep));
  }
  return {};
}

// An envelope is only read.
base::Written write_value(const ParamsSeen&, const base::WriteOptions&) {
  return std::optional<base::Value>{};
}

// The envelope with the same keys and rules as Request; only params are read differently.
struct Envelope {
  std::string id;
  std::string action;
  std::optional<std::string> token;
  std::optional<ParamsSeen> params;
};

// `id` before `action`: a message lacking both is reported as lacking `id`.
template <typename T>
const base::RecordDesc& request_desc() {
  using namespace base;
  static constexpr FieldDesc fields[] = {
      field<&T::id>("id", kRequired),
      field<&T::action>("action", kRequired),
      field<&T::token>("token", kRequiredInArray),
      field<&T::params>("params", kRequiredInArray),
  };
  static constexpr RecordDesc desc{"Request", fields};
  return desc;
}

const base::RecordDesc& describe(std::type_identity<Envelope>) { return request_desc<Envelope>(); }

// The params of a tree the envelope was read from: the only member so named, or the fourth
// element.
base::Value& params_in(base::Value& tree) {
  if (tree.kind == base::Value::Kind::Array) return tree.items[3];
  for (base::Member& m : tree.members) {
    if (m.key == "params") return m.value;
  }
  return tree;  // not reached: the envelope had params
}

}  // namespace

const base::RecordDesc& describe(std::type_identity<Request>) { return request_desc<Request>(); }

std::expected<RequestHead, base::ReadError> read_request_head(std::string_view text) {
  base::JsonParseOptions options = base::json_record_parse_options();
  options.build_depth = 1;
  auto tree = base::parse_json(text, options);
  if (!tree) return std::unexpected(std::move(tree.error()));
  Envelope envelope;
  if (auto r = base::record_detail::read_value(*tree, envelope, base::json_read_options()); !r) {
    return std::unexpected(std::move(r.error()));
  }
  RequestHead head{Request{std::move(envelope.id), std::move(envelope.action),
                           std::move(envelope.token), std::nullopt},
                   std::nullopt};
  if (envelope.params) head.params = std::move(params_in(*tree));
  return head;
}

std::expected<void, base::ReadError> build_request_params(RequestHead& head,
                                                          base::JsonBudget& budget) {
  if (!head.params) return {};
  base::Value params = std::move(*head.params);
  head.params.reset();
  if (params.source.empty()) {
    const bool text = params.kind == base::Value::Kind::String;
    if (!budget.take(sizeof(nlohmann::json) + (text ? sizeof(std::string) : 0),
                     text ? params.text.capacity() : 0)) {
      return std::unexpected(base::ReadError{base::kJsonMemoryLimit, params.pos});
    }
    head.request.params = base::to_nlohmann(std::move(params));
    return {};
  }
  // One level below the envelope: the same depth limit as the whole text, which was checked.
  base::JsonParseOptions options;
  options.depth_limit = base::json_record_parse_options().depth_limit - 1;
  auto built = base::parse_json_generic(params.source, budget, options);
  if (!built) return std::unexpected(base::ReadError{std::move(built.error().what), params.pos});
  head.request.params = std::move(*built);
  return {};
}

std::expected<Request, base::ReadError> read_request(std::string_view text) {
  auto head = read_request_head(text);
  if (!head) return std::unexpected(std::move(head.error()));
  base::JsonBudget unbounded(base::JsonBudget::kUnlimited);
  if (auto r = build_request_params(*head, unbounded); !r) return std::unexpected(r.error());
  return std::move(head->request);
}

}  // namespace hub::ws
