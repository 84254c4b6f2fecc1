#pragma once
// The files of one recording, on the worker's side: one file at the path, or
// a series of complete files split by log time or size, with the oldest
// beyond keep_files deleted. Each file is locked while written and completed
// (summary and footer) before the next is created, so that a killed process
// leaves every file but the last complete.

#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "kiv/common/error.h"
#include "kiv/mcap/writer.h"
#include "kiv/recorder/recorder.h"

namespace kiv::recorder {

// File `index` of the series that `path` names: "{stem}_{index:04d}{suffix}"
// beside it ("runs/day.mcap", 3 -> "runs/day_0003.mcap").
std::string series_file_path(const std::string& path, std::uint64_t index);

// The name of the metadata record that each file of a series carries (the
// series' name, the file's index and the splits), so that readers can tell
// a series from loose files. Unsplit recordings carry none.
inline constexpr std::string_view kSeriesMetadata = "kiv.series";

class RecordingFiles {
 public:
  // Creates the first file (the path itself, or file 0 of a series). Errors:
  // "Failed to create file: ...", "Failed to create MCAP writer: ...",
  // "Failed to write file: ...".
  static Result<std::unique_ptr<RecordingFiles>> open(std::string path, const RecordingOptions& options);

  // A recording dropped without finish() completes its file, errors ignored.
  ~RecordingFiles() = default;
  RecordingFiles(const RecordingFiles&) = delete;
  RecordingFiles& operator=(const RecordingFiles&) = delete;

  mcap::Writer& writer() { return *writer_; }
  const std::string& current_path() const { return current_path_; }

  // Whether the cycle logged at `log_time` (ns) begins the next file: the
  // current file holds a cycle, and the cycle comes split_seconds or more
  // after its first, or the file has reached split_bytes.
  bool split_due(std::uint64_t log_time) const;
  // A cycle logged at `log_time` was written into the current file.
  void wrote_cycle(std::uint64_t log_time);

  // Completes the current file, deletes the oldest completed files beyond
  // keep_files, and creates the next. Errors: "Failed to write file: ..."
  // (the current file could not be completed), or those of open(); the
  // recording cannot go on after either.
  Result<void> next_file();
  // Completes the current file and deletes beyond keep_files; the recording
  // is over. Error: "Finish failed: ...".
  Result<void> finish();

 private:
  struct Token {};

 public:
  RecordingFiles(Token, std::string path, const RecordingOptions& options);

 private:
  Result<void> create_current();
  void delete_beyond_kept();

  std::string path_;  // as given to start
  RecordingOptions options_;
  std::uint64_t split_ns_ = 0;  // split_seconds in nanoseconds
  std::uint64_t index_ = 0;     // of the current file in the series
  std::string current_path_;
  std::unique_ptr<mcap::Writer> writer_;
  bool has_cycle_ = false;            // the current file holds a cycle
  std::uint64_t first_log_time_ = 0;  // of its first cycle
  std::deque<std::string> completed_;  // the series' completed files not yet deleted, oldest first
};

}  // namespace kiv::recorder
