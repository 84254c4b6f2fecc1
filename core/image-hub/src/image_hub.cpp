#include "kiv/image_hub/image_hub.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <queue>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "kiv/common/fault.h"
#include "kiv/common/immortal.h"
#include "kiv/common/lifecycle.h"

namespace kiv::image_hub {

namespace {

constexpr double kMinWindow = 0.1;

struct NameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view name) const noexcept {
    return std::hash<std::string_view>{}(name);
  }
};

// A held frame's place in the order of expiry: the frame with the oldest
// timestamp is the first to fall out of the window.
struct Expiry {
  double timestamp;
  std::uint64_t sequence;
  friend bool operator>(const Expiry& a, const Expiry& b) { return a.timestamp > b.timestamp; }
};

}  // namespace

struct ImageHub::State {
  State();
  ~State();
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  std::mutex mutex;
  // The frames in the window by number, so in submission order, and their
  // order of expiry: frames leave by timestamp wherever they stand.
  std::map<std::uint64_t, ImageData> frames;
  std::priority_queue<Expiry, std::vector<Expiry>, std::greater<>> expiry;
  std::unordered_map<std::string, SequencedImage, NameHash, std::equal_to<>> latest;
  std::uint64_t counter = 0;

  std::unique_lock<std::mutex> lock() {
    try {
      return std::unique_lock(mutex);
    } catch (const std::system_error&) {
      throw Fault("ImageHub lock poisoned");
    }
  }
};

namespace {

// The mutex of every hub in this process, for the fork: a recorder's worker
// may hold one while it takes frames, and a child must find it free.
struct Hubs {
  std::mutex mutex;
  std::unordered_set<std::mutex*> live;  // guarded by mutex
};

Hubs& hubs() {
  // Never destroyed: a detached worker may let go of the last handle of a hub
  // while static objects are destroyed at exit.
  static Immortal<Hubs> instance;
  return instance.value;
}

void lock_every_hub() {
  Hubs& h = hubs();
  h.mutex.lock();
  for (std::mutex* hub : h.live) hub->lock();
}

void unlock_every_hub() {
  Hubs& h = hubs();
  for (std::mutex* hub : h.live) hub->unlock();
  h.mutex.unlock();
}

}  // namespace

ImageHub::State::State() {
  lifecycle::on_fork(lifecycle::ForkStep::ImageHubs, {&lock_every_hub, &unlock_every_hub, &unlock_every_hub});
  std::lock_guard lock(hubs().mutex);
  hubs().live.insert(&mutex);
}

ImageHub::State::~State() {
  std::lock_guard lock(hubs().mutex);
  hubs().live.erase(&mutex);
}

bool ImageHubCursor::taken(std::uint64_t sequence) const noexcept {
  return sequence <= floor_ || std::binary_search(above_.begin(), above_.end(), sequence);
}

ImageHub::ImageHub(double window_sec)
    : window_(window_sec > kMinWindow ? window_sec : kMinWindow),
      state_(std::make_shared<State>()) {}

void ImageHub::submit_jpeg(std::string camera_name, double timestamp, std::uint32_t width,
                           std::uint32_t height, Bytes data) const {
  if (data.empty()) return;
  auto held = state_->lock();
  State& s = *state_;
  SequencedImage frame{s.counter + 1,
                       ImageData{std::move(camera_name), timestamp, width, height, std::move(data)}};
  // Only a newer or equal timestamp replaces the latest frame; NaN on either side never does.
  auto latest = s.latest.find(frame.image.camera_name);
  if (latest == s.latest.end()) {
    s.latest.emplace(frame.image.camera_name, frame);
  } else if (latest->second.image.timestamp <= timestamp) {
    latest->second = frame;
  }
  s.counter += 1;

  // A frame with a NaN timestamp counts as outside the window: it is never
  // held, so it cannot hold others. Every other frame leaves once a
  // submission's cutoff passes it, whatever stands before or after it, so a
  // frame from far in the future holds nothing but itself.
  if (std::isnan(timestamp)) return;
  s.expiry.push({timestamp, frame.sequence});
  s.frames.emplace(frame.sequence, std::move(frame.image));
  const double cutoff = timestamp - window_;
  while (!s.expiry.empty() && s.expiry.top().timestamp < cutoff) {
    s.frames.erase(s.expiry.top().sequence);
    s.expiry.pop();
  }
}

std::optional<ImageData> ImageHub::latest_for(std::string_view camera_name) const {
  auto held = state_->lock();
  auto it = state_->latest.find(camera_name);
  if (it == state_->latest.end()) return std::nullopt;
  return it->second.image;
}

std::vector<ImageData> ImageHub::latest_all() const {
  auto held = state_->lock();
  std::vector<ImageData> out;
  out.reserve(state_->latest.size());
  for (const auto& [name, frame] : state_->latest) out.push_back(frame.image);
  return out;
}

std::uint64_t ImageHub::current_sequence() const {
  auto held = state_->lock();
  return state_->counter;
}

std::vector<SequencedImage> ImageHub::frames_after_until(std::uint64_t after, double until) const {
  auto held = state_->lock();
  std::vector<SequencedImage> out;
  const auto& frames = state_->frames;
  for (auto it = frames.upper_bound(after); it != frames.end(); ++it)
    if (until >= it->second.timestamp) out.push_back({it->first, it->second});
  return out;
}

std::vector<ImageData> ImageHub::take_frames(ImageHubCursor& cursor, double until) const {
  auto held = state_->lock();
  const State& s = *state_;
  std::vector<ImageData> out;
  std::vector<std::uint64_t> now_taken;
  for (auto it = s.frames.upper_bound(cursor.floor_); it != s.frames.end(); ++it) {
    const auto& [sequence, image] = *it;
    if (cursor.taken(sequence) || !(until >= image.timestamp)) continue;
    out.push_back(image);
    now_taken.push_back(sequence);
  }
  std::vector<std::uint64_t> above;
  above.reserve(cursor.above_.size() + now_taken.size());
  std::merge(cursor.above_.begin(), cursor.above_.end(), now_taken.begin(), now_taken.end(),
             std::back_inserter(above));
  cursor.above_ = std::move(above);

  // Every frame numbered below the first held frame still to be taken is
  // either taken or gone from the hub for good, so the floor can rise to it;
  // with none left, to the last number given out.
  std::uint64_t floor = s.counter;
  for (auto it = s.frames.upper_bound(cursor.floor_); it != s.frames.end(); ++it) {
    if (!cursor.taken(it->first)) {
      floor = it->first - 1;
      break;
    }
  }
  if (floor > cursor.floor_) {
    cursor.floor_ = floor;
    std::erase_if(cursor.above_, [floor](std::uint64_t n) { return n <= floor; });
  }
  return out;
}

std::vector<std::uint64_t> ImageHub::held_frames() const {
  auto held = state_->lock();
  std::vector<std::uint64_t> out;
  out.reserve(state_->frames.size());
  for (const auto& [sequence, image] : state_->frames) out.push_back(sequence);
  return out;
}

}  // namespace kiv::image_hub
