#include "core/diag/bundle_request.hpp"

namespace hub::diag {

const base::RecordDesc& describe(std::type_identity<DiagBundleRequest>) {
  using T = DiagBundleRequest;
  using base::field;
  static constexpr base::FieldDesc fields[] = {
      field<&T::id>("id"),
      field<&T::hours>("hours"),
      field<&T::note>("note"),
      field<&T::requested_at>("requested_at"),
  };
  static constexpr base::RecordDesc desc{"DiagBundleRequest", fields};
  return desc;
}

}  // namespace hub::diag
