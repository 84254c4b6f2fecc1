// Python class ImageHub: the newest JPEG frames of each camera, kept in one
// state that recorders attached to the hub share.

#include <tuple>

#include "classes.h"
#include "kiv/image_hub/image_hub.h"

namespace kiv::py {
namespace {

using image_hub::ImageData;
using image_hub::ImageHub;

// (camera_name, timestamp, width, height, data), as Python sees a frame.
using FrameTuple = std::tuple<std::string, double, std::uint32_t, std::uint32_t, Bytes>;

FrameTuple as_tuple(ImageData&& frame) {
  return {std::move(frame.camera_name), frame.timestamp, frame.width, frame.height,
          std::move(frame.data)};
}

constexpr ClassSpec kClass{"ImageHub(window_sec)\n--\n\n"};
constexpr MethodSpec kSubmitJpeg{kClass,
                                 "submit_jpeg($self, camera_name, timestamp, width, height, data)\n--\n\n"};
constexpr MethodSpec kLatestJpeg{kClass, "latest_jpeg($self, camera_name)\n--\n\n"};
constexpr MethodSpec kLatestAll{kClass, "latest_all($self)\n--\n\n"};
constexpr MethodSpec kCurrentSequence{kClass, "current_sequence($self)\n--\n\n"};

PyMethodDef kMethods[] = {
    method<kSubmitJpeg, ImageHub>([](ImageHub& hub, std::string_view camera_name, double timestamp,
                                     std::uint32_t width, std::uint32_t height, BytesArg data) {
      hub.submit_jpeg(std::string(camera_name), timestamp, width, height,
                      Bytes(data.view.begin(), data.view.end()));
    }),
    method<kLatestJpeg, ImageHub>([](ImageHub& hub, std::string_view camera_name) {
      std::optional<FrameTuple> out;
      if (auto frame = hub.latest_for(camera_name)) out = as_tuple(std::move(*frame));
      return out;
    }),
    method<kLatestAll, ImageHub>([](ImageHub& hub) {
      std::vector<FrameTuple> out;
      for (ImageData& frame : hub.latest_all()) out.push_back(as_tuple(std::move(frame)));
      return out;
    }),
    method<kCurrentSequence, ImageHub>([](ImageHub& hub) { return hub.current_sequence(); }),
    {},
};

}  // namespace

PyTypeObject* image_hub_type() {
  return class_type<ImageHub>(
      kClass, {
                  .construct = constructor<kClass, ImageHub>(
                      [](double window_sec) { return std::make_unique<ImageHub>(window_sec); }),
                  .repr = repr<ImageHub>([](ImageHub&) { return "ImageHub(native)"; }),
                  .methods = kMethods,
              });
}

}  // namespace kiv::py
