#include "core/ws/action_table.hpp"

#include <fmt/format.h>

#include <utility>

#include "core/rt/runtime.hpp"

namespace hub::ws {

void ActionTable::add(std::string_view name, TokenRule rule, ActionHandler handler) {
  if (find(name) != nullptr) {
    rt::programming_error(fmt::format("WebSocket action added twice: {}", name));
  }
  routes_.push_back(Route{std::string(name), rule, std::move(handler)});
}

void ActionTable::add_pending(std::string_view name) { add(name, TokenRule::Paired, {}); }

const ActionTable::Route* ActionTable::find(std::string_view name) const {
  for (const Route& r : routes_) {
    if (r.name == name) return &r;
  }
  return nullptr;
}

const nlohmann::json* param(const Request& request, std::string_view key) {
  if (!request.params || !request.params->is_object()) return nullptr;
  auto it = request.params->find(key);
  return it == request.params->end() ? nullptr : &*it;
}

std::optional<std::string_view> param_text(const Request& request, std::string_view key) {
  const nlohmann::json* v = param(request, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get_ref<const std::string&>();
}

std::string param_device_id(const Request& request) {
  return std::string(param_text(request, "device_id").value_or(""));
}

}  // namespace hub::ws
