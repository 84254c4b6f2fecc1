#pragma once
// The image hub: the newest JPEG frames of the cameras. Frames are numbered in
// the order of submission and kept for a window of capture time: a frame
// leaves once a later submission's cutoff (its timestamp minus the window)
// passes it, wherever it stands among the others, and a frame with a NaN
// timestamp is never kept, so no frame holds another. The newest frame of
// each camera is kept apart for good. A recorder takes the windowed frames
// into its recording through an ImageHubCursor.
//
// An ImageHub is a handle: copies share one state, which lives until the last
// copy is gone (the Python object and every recorder the hub is attached to).
// A forked child can use the hubs it inherited: every hub's lock is held
// across fork() (kiv/common/lifecycle.h).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/common/bytes.h"
#include "kiv/image_hub/image_data.h"

namespace kiv::image_hub {

struct SequencedImage {
  std::uint64_t sequence = 0;
  ImageData image;
};

// What one collector has taken from one hub: every frame numbered up to
// floor(), and the frames listed above it. A frame is taken at most once.
class ImageHubCursor {
 public:
  // Frames numbered up to and including `floor` are never taken.
  explicit ImageHubCursor(std::uint64_t floor = 0) : floor_(floor) {}
  std::uint64_t floor() const noexcept { return floor_; }
  bool taken(std::uint64_t sequence) const noexcept;

 private:
  friend class ImageHub;
  std::uint64_t floor_;
  std::vector<std::uint64_t> above_;  // ascending, all > floor_
};

class ImageHub {
 public:
  // The window is window_sec when above 0.1 s, else 0.1 s (also for NaN).
  explicit ImageHub(double window_sec);

  // Numbers and keeps one frame, and lets go of the frames that fell out of
  // the window; an empty `data` is ignored. Costs a logarithm of the frames
  // held, besides the copy for the newest frame of the camera.
  void submit_jpeg(std::string camera_name, double timestamp, std::uint32_t width,
                   std::uint32_t height, Bytes data) const;
  std::optional<ImageData> latest_for(std::string_view camera_name) const;
  std::vector<ImageData> latest_all() const;  // one per camera, no particular order
  std::uint64_t current_sequence() const;     // number of the last accepted frame, 0 if none
  double window() const noexcept { return window_; }

  // Copies of the held frames numbered above `after` with a timestamp at most
  // `until`, in submission order. The frames stay in the hub.
  std::vector<SequencedImage> frames_after_until(std::uint64_t after, double until) const;

  // Takes the held frames that `cursor` has not taken, numbered above its
  // floor, with a timestamp at most `until`: copies in submission order. Each
  // frame is taken by the first call whose `until` reaches it, whatever order
  // the frames were submitted in. The cursor keeps only what it needs to tell
  // taken frames apart while they are held.
  std::vector<ImageData> take_frames(ImageHubCursor& cursor, double until) const;

  // Numbers of the frames held in the window, ascending.
  std::vector<std::uint64_t> held_frames() const;

 private:
  struct State;
  double window_;
  std::shared_ptr<State> state_;
};

}  // namespace kiv::image_hub
