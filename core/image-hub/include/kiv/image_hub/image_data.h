#pragma once
// One encoded camera frame: what cameras submit to the image hub, what a
// cycle record carries and what the recorder writes on a camera's channel.

#include <cstdint>
#include <string>

#include "kiv/common/bytes.h"

namespace kiv::image_hub {

struct ImageData {
  std::string camera_name;
  double timestamp = 0.0;  // capture time, seconds
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  Bytes data;  // JPEG, opaque here
};

}  // namespace kiv::image_hub
