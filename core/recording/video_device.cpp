#include "core/recording/video_device.hpp"

namespace hub::recording {

const base::RecordDesc& describe(std::type_identity<VideoDevice>) {
  using T = VideoDevice;
  using base::field;
  static constexpr base::FieldDesc fields[] = {
      field<&T::id>("id"),
      field<&T::label>("label"),
      field<&T::kind>("kind"),
  };
  static constexpr base::RecordDesc desc{"VideoDevice", fields};
  return desc;
}

}  // namespace hub::recording
