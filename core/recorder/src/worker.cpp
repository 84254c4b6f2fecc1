// The recorder's worker: the only code that touches the recording file.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>
#include <utility>

#include "kiv/common/log.h"
#include "kiv/common/strings.h"
#include "recording_files.h"
#include "worker.h"

namespace kiv::recorder {
namespace {

constexpr std::string_view kMsgpack = "application/msgpack";

// The cycle's message, completed with the frames collected for it when it
// has none of its own, then the frames on their channels.
Result<void> write_cycle_message(mcap::Writer& writer, const EncodedCycle& cycle,
                                 const std::vector<ImageData>& collected, std::uint64_t sequence,
                                 RefusedCameras& refused) {
  Bytes completed;
  ByteView data(cycle.message);
  if (!collected.empty()) {
    auto with = cycle_record::with_images(cycle, collected);
    if (!with) return fail(str_cat("Serialization failed: ", with.error().message));
    completed = std::move(*with);
    data = completed;
  }
  auto schema = writer.add_schema("kiv.Cycle", kMsgpack, {});
  if (!schema) return fail(str_cat("Failed to add schema: ", schema.error().message));
  auto channel = writer.add_channel(*schema, "/kiv/cycle", kMsgpack, {});
  if (!channel) return fail(str_cat("Failed to add channel: ", channel.error().message));
  const std::uint64_t time = to_nanoseconds(cycle.obs_timestamp);
  auto written = writer.write_message({*channel, static_cast<std::uint32_t>(sequence), time, time, data});
  if (!written) return fail(str_cat("Failed to write cycle: ", written.error().message));
  if (!collected.empty()) return write_images(writer, sequence, collected, refused);
  // The record's own frames, each as it stands in the record's encoding.
  const ByteView message(cycle.message);
  for (const cycle_record::OwnFrame& frame : cycle.frames) {
    if (auto r = write_frame(writer, sequence, frame.camera_name, frame.timestamp,
                             message.subspan(frame.at, frame.size), refused);
        !r) {
      return r;
    }
  }
  return {};
}

}  // namespace

void RefusedCameras::refuse(std::string_view camera, std::string_view error) {
  if (names_.size() >= kMaxRemembered || !names_.emplace(camera).second) return;
  KIV_LOG(log::Level::Error, kLogTarget, "Failed to add image channel for camera ", in_quotes(camera), ": ", error);
}

void PollPeriod::received(std::size_t cycles, Clock::time_point now) {
  if (measuring_) {
    const double interval = std::chrono::duration<double, std::nano>(now - last_look_).count() /
                            static_cast<double>(cycles);
    // A new interval weighs an eighth: the period follows a change of rate
    // within a few dozen cycles, and one late cycle moves it little.
    average_ns_ = averaged_ ? average_ns_ + (interval - average_ns_) / 8 : interval;
    averaged_ = true;
    const auto half = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::nano>(average_ns_ / 2));
    period_ = std::clamp<Clock::duration>(half, kFastestPoll, kSlowestPoll);
  }
  measuring_ = true;
  last_look_ = now;
}

bool implausible_timestamp(double seconds) noexcept { return !(std::fabs(seconds) < 1e11); }

ChunkSpan::ChunkSpan(double chunk_seconds, Clock::time_point now)
    : span_ns_(to_nanoseconds(chunk_seconds)), last_empty_(now), last_close_(now) {
  // Beyond a year the span is the writer's size limit's concern alone.
  constexpr double kYear = 365.0 * 24 * 3600;
  span_ = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(std::min(chunk_seconds, kYear)));
}

bool ChunkSpan::close_before(std::uint64_t log_time, Clock::time_point now) const {
  if (!open_) return false;
  if (log_time >= first_log_time_ && log_time - first_log_time_ >= span_ns_) return true;
  return due(now);
}

void ChunkSpan::wrote(std::uint64_t log_time) {
  if (open_) return;
  open_ = true;
  first_log_time_ = log_time;
  opened_ = std::max(last_empty_, last_close_);
}

void ChunkSpan::closed(Clock::time_point now) {
  open_ = false;
  last_close_ = now;
}

std::uint64_t to_nanoseconds(double seconds) noexcept {
  const double ns = seconds * 1e9;
  if (!(ns > 0.0)) return 0;                    // negative, zero and NaN
  if (ns >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(ns);        // truncation toward zero
}

mcap::Options recording_options() {
  mcap::Options options;
  options.profile = "kiv";
  options.library = "kiv-loopback-writer/1.0";
  return options;
}

Result<void> write_frame(mcap::Writer& writer, std::uint64_t sequence, std::string_view camera, double timestamp,
                         ByteView data, RefusedCameras& refused) {
  auto schema = writer.add_schema("kiv.Image", kMsgpack, {});
  if (!schema) return fail(str_cat("Failed to add image schema: ", schema.error().message));
  auto channel = writer.add_channel(*schema, str_cat("/kiv/images/", camera), kMsgpack, {});
  if (!channel) {
    // A writer that can still write refused this channel alone (no id left).
    if (writer.finished() || !writer.failure().empty())
      return fail(str_cat("Failed to add image channel: ", channel.error().message));
    refused.refuse(camera, channel.error().message);
    return {};
  }
  const std::uint64_t time = to_nanoseconds(timestamp);
  auto written = writer.write_message({*channel, static_cast<std::uint32_t>(sequence), time, time, data});
  if (!written) return fail(str_cat("Failed to write image: ", written.error().message));
  return {};
}

Result<void> write_images(mcap::Writer& writer, std::uint64_t sequence,
                          const std::vector<ImageData>& frames, RefusedCameras& refused) {
  for (const ImageData& frame : frames) {
    auto data = cycle_record::encode_image(frame);
    if (!data) return fail(str_cat("Failed to serialize image: ", data.error().message));
    if (auto r = write_frame(writer, sequence, frame.camera_name, frame.timestamp, *data, refused); !r) return r;
  }
  return {};
}

Result<void> run_worker(Receiver<WorkItem>& receiver, FrameSourceSlot& frames) {
  std::unique_ptr<RecordingFiles> recording;
  std::optional<ChunkSpan> chunks;  // with chunk_seconds; a chunk per cycle without
  RefusedCameras refused;
  bool warned_of_clock = false;  // of a cycle whose obs_timestamp is not in seconds

  // Closes the open chunk and pushes it to the file; false once the file has
  // failed (nothing after a failed write can be read back, and the file
  // cannot be completed).
  auto flush = [&](std::string_view step) {
    mcap::Writer& writer = recording->writer();
    if (writer.failure().empty()) {
      if (auto r = writer.flush(); !r) KIV_LOG(log::Level::Error, kLogTarget, step, r.error().message);
    }
    return writer.failure().empty();
  };
  // The recording ends here, and the recorder refuses further cycles rather
  // than accept them into a broken file.
  auto failed_write = [&] {
    std::string failure = str_cat("Failed to write file: ", recording->writer().failure());
    recording.reset();
    return fail(std::move(failure));
  };

  auto last_item = PollPeriod::Clock::now();
  PollPeriod poll;
  std::size_t cycles_in_look = 0;
  bool running = true;
  while (running) {
    std::optional<WorkItem> item;
    const ReceiveStatus status = receiver.try_receive(item);
    if (status == ReceiveStatus::Closed) break;
    if (status == ReceiveStatus::Empty) {
      const auto now = PollPeriod::Clock::now();
      if (cycles_in_look != 0) poll.received(std::exchange(cycles_in_look, 0), now);
      if (chunks) {
        chunks->found_empty(now);
        if (recording && chunks->due(now)) {
          if (!flush("Failed to flush: ")) return failed_write();
          chunks->closed(now);
        }
      }
      if (now - last_item < kIdleBeforeSleep) {
        receiver.wait_for_wake(poll.period());
      } else if (chunks && chunks->open()) {
        // Asleep, but up in time to close the chunk.
        if (receiver.sleep_until_woken_or(chunks->due_at())) {
          poll.restart();
          last_item = PollPeriod::Clock::now();
        }
      } else {
        receiver.sleep_until_woken();
        poll.restart();
        last_item = PollPeriod::Clock::now();
      }
      continue;
    }
    last_item = PollPeriod::Clock::now();
    cycles_in_look += std::holds_alternative<CycleItem>(*item);
    // The item's memory is the caller's: it is freed on the caller's side.
    struct GiveBack {
      Receiver<WorkItem>& receiver;
      std::optional<WorkItem>& item;
      ~GiveBack() { receiver.give_back(std::move(*item)); }
    } give_back{receiver, item};

    if (auto* start = std::get_if<StartItem>(&*item)) {
      recording.reset();  // a recording being replaced is completed first
      auto opened = RecordingFiles::open(start->path, start->options);
      if (!opened) return fail(opened.error().message);
      recording = std::move(*opened);
      if (start->options.chunk_seconds) chunks.emplace(*start->options.chunk_seconds, last_item);
    } else if (auto* cycle = std::get_if<CycleItem>(&*item)) {
      if (!recording) {
        KIV_LOG(log::Level::Warn, kLogTarget, "McapWriter: received cycle but file not started");
        continue;
      }
      const EncodedCycle& encoded = cycle->cycle;
      if (!warned_of_clock && implausible_timestamp(encoded.obs_timestamp)) {
        warned_of_clock = true;
        KIV_LOG(log::Level::Warn, kLogTarget, "McapWriter: cycle ", encoded.cycle_id, " has obs_timestamp ",
                encoded.obs_timestamp,
                ", far from seconds since the epoch (milliseconds or nanoseconds passed as seconds?); "
                "recorded as it is");
      }
      const std::uint64_t log_time = to_nanoseconds(encoded.obs_timestamp);
      if (chunks && chunks->close_before(log_time, last_item)) {
        if (!flush("Failed to flush: ")) return failed_write();
        chunks->closed(last_item);
      }
      if (recording->split_due(log_time)) {
        auto next = recording->next_file();
        if (chunks) chunks->closed(PollPeriod::Clock::now());
        if (!next) {
          KIV_LOG(log::Level::Error, kLogTarget, "Failed to process cycle ", encoded.cycle_id, ": ",
                  next.error().message);
          recording.reset();
          return fail(next.error().message);
        }
      }
      mcap::Writer& writer = recording->writer();
      std::vector<ImageData> collected;
      if (encoded.frames.empty()) collected = frames.drain_images_until(encoded.obs_timestamp);
      if (auto r = write_cycle_message(writer, encoded, collected, cycle->sequence, refused); !r)
        KIV_LOG(log::Level::Error, kLogTarget, "Failed to process cycle ", encoded.cycle_id, ": ",
                r.error().message);
      recording->wrote_cycle(log_time);
      if (chunks) {
        chunks->wrote(log_time);
      } else {
        (void)flush("Failed to flush: ");
      }
      if (!writer.failure().empty()) return failed_write();
    } else {
      const auto& stop = std::get<StopItem>(*item);
      running = false;
      if (!recording) break;
      mcap::Writer& writer = recording->writer();
      auto due = frames.drain_images_until(stop.stop_timestamp);
      if (auto r = write_images(writer, stop.sequence, due, refused); !r)
        KIV_LOG(log::Level::Error, kLogTarget, "Failed to flush stop images: ", r.error().message);
      if (auto r = writer.flush(); !r)
        KIV_LOG(log::Level::Error, kLogTarget, "Failed to flush stop: ", r.error().message);
    }
  }

  if (recording) {
    auto finished = recording->finish();
    recording.reset();  // closes the file
    if (!finished) return std::unexpected(finished.error());
  }
  KIV_LOG(log::Level::Info, kLogTarget, "McapWriter worker stopped");
  return {};
}

}  // namespace kiv::recorder
