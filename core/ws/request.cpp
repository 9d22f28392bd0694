#include "core/ws/request.hpp"

#include "core/base/json_record.hpp"

namespace hub::ws {

const base::RecordDesc& describe(std::type_identity<Request>) {
  using T = Request;
  using namespace base;
  // `id` before `action`: a message lacking both is reported as lacking `id`.
  static constexpr FieldDesc fields[] = {
      field<&T::id>("id", kRequired),
      field<&T::action>("action", kRequired),
      field<&T::token>("token", kRequiredInArray),
      field<&T::params>("params", kRequiredInArray),
  };
  static constexpr RecordDesc desc{"Request", fields};
  return desc;
}

std::expected<Request, base::ReadError> read_request(std::string_view text) {
  return base::read_json_record<Request>(text);
}

}  // namespace hub::ws
