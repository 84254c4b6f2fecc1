// The files of one recording: creating, completing and deleting them.

#include "recording_files.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <utility>

#include "kiv/common/log.h"
#include "kiv/common/strings.h"
#include "worker.h"

namespace kiv::recorder {
namespace {

// Where the summary's index waits until the file is completed: beside a
// recording, on the disk meant for it; for a device or a pipe, in the
// system's temporary directory.
std::string spill_directory(const std::string& path, bool regular_file) {
  if (!regular_file) return P_tmpdir;
  const std::filesystem::path directory = std::filesystem::path(path).parent_path();
  return directory.empty() ? "." : directory.string();
}

Result<void> positive_seconds(const std::optional<double>& value, std::string_view name) {
  if (!value || (*value > 0 && std::isfinite(*value))) return {};
  return fail(str_cat(name, " must be a positive, finite number of seconds, not ", *value));
}

Result<void> positive_count(const std::optional<std::int64_t>& value, std::string_view name, std::string_view unit) {
  if (!value || *value > 0) return {};
  return fail(str_cat(name, " must be a positive number of ", unit, ", not ", *value));
}

}  // namespace

Result<void> check_options(const RecordingOptions& options) {
  if (auto r = positive_seconds(options.split_seconds, "split_seconds"); !r) return r;
  if (auto r = positive_count(options.split_bytes, "split_bytes", "bytes"); !r) return r;
  if (auto r = positive_count(options.keep_files, "keep_files", "files"); !r) return r;
  if (options.keep_files && !options.series()) return fail("keep_files needs split_seconds or split_bytes");
  return positive_seconds(options.chunk_seconds, "chunk_seconds");
}

std::string series_file_path(const std::string& path, std::uint64_t index) {
  const std::filesystem::path given(path);
  std::string digits = std::to_string(index);
  if (digits.size() < 4) digits.insert(0, 4 - digits.size(), '0');
  const std::string name = str_cat(given.stem().string(), '_', digits, given.extension().string());
  return (given.parent_path() / name).string();
}

RecordingFiles::RecordingFiles(Token, std::string path, const RecordingOptions& options)
    : path_(std::move(path)),
      options_(options),
      split_ns_(options.split_seconds ? to_nanoseconds(*options.split_seconds) : 0) {}

Result<std::unique_ptr<RecordingFiles>> RecordingFiles::open(std::string path, const RecordingOptions& options) {
  auto files = std::make_unique<RecordingFiles>(Token{}, std::move(path), options);
  if (auto r = files->create_current(); !r) return std::unexpected(r.error());
  return files;
}

Result<void> RecordingFiles::create_current() {
  current_path_ = options_.series() ? series_file_path(path_, index_) : path_;
  has_cycle_ = false;
  KIV_LOG(log::Level::Info, kLogTarget, "McapWriter: starting file ", in_quotes(current_path_));
  auto file = mcap::BufferedFile::create(current_path_);
  if (!file) return fail(str_cat("Failed to create file: ", file.error().message, ": ", in_quotes(current_path_)));
  mcap::Options options = recording_options();
  options.spill_directory = spill_directory(current_path_, (*file)->regular());
  auto created = mcap::Writer::create(std::move(*file), std::move(options));
  if (!created) return fail(str_cat("Failed to create MCAP writer: ", created.error().message));
  writer_ = std::move(*created);
  if (!options_.series()) return {};
  mcap::Metadata series{{"series", std::filesystem::path(path_).filename().string()},
                        {"index", std::to_string(index_)}};
  if (options_.split_seconds) series.emplace("split_seconds", str_cat(*options_.split_seconds));
  if (options_.split_bytes) series.emplace("split_bytes", std::to_string(*options_.split_bytes));
  if (auto r = writer_->write_metadata(kSeriesMetadata, series); !r)
    return fail(str_cat("Failed to write file: ", r.error().message));
  return {};
}

bool RecordingFiles::split_due(std::uint64_t log_time) const {
  if (!has_cycle_) return false;
  if (options_.split_seconds && log_time >= first_log_time_ && log_time - first_log_time_ >= split_ns_) return true;
  return options_.split_bytes &&
         writer_->bytes_written() + writer_->open_chunk_bytes() >= static_cast<std::uint64_t>(*options_.split_bytes);
}

void RecordingFiles::wrote_cycle(std::uint64_t log_time) {
  if (std::exchange(has_cycle_, true)) return;
  first_log_time_ = log_time;
}

Result<void> RecordingFiles::next_file() {
  const auto began = std::chrono::steady_clock::now();
  auto finished = writer_->finish();
  writer_.reset();  // closes the file, which lets go of its lock
  if (!finished) return fail(str_cat("Failed to write file: ", finished.error().message));
  const std::string completed = current_path_;
  completed_.push_back(completed);
  // Before the next file exists, so that no more than keep_files + 1 ever do.
  delete_beyond_kept();
  ++index_;
  if (auto r = create_current(); !r) return r;
  const auto took_us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - began);
  KIV_LOG(log::Level::Debug, kLogTarget, "McapWriter: completed file ", in_quotes(completed),
          " and began the next in ", static_cast<double>(took_us.count()) / 1000.0, " ms");
  return {};
}

Result<void> RecordingFiles::finish() {
  auto finished = writer_->finish();
  writer_.reset();
  if (!finished) return fail(str_cat("Finish failed: ", finished.error().message));
  if (options_.series()) {
    completed_.push_back(current_path_);
    delete_beyond_kept();
  }
  return {};
}

void RecordingFiles::delete_beyond_kept() {
  if (!options_.keep_files) return;
  while (completed_.size() > static_cast<std::uint64_t>(*options_.keep_files)) {
    const std::string oldest = std::move(completed_.front());
    completed_.pop_front();
    if (::unlink(oldest.c_str()) == 0) {
      KIV_LOG(log::Level::Info, kLogTarget, "McapWriter: deleted file ", in_quotes(oldest));
      continue;
    }
    const int error = errno;
    // A file already gone was moved away (to be uploaded, say): nothing to do.
    if (error == ENOENT) continue;
    // The recording matters more than the bound on the disk: it goes on, and
    // the file is not tried again.
    KIV_LOG(log::Level::Warn, kLogTarget, "McapWriter: failed to delete file ", in_quotes(oldest), ": ",
            system_error_text(error));
  }
}

}  // namespace kiv::recorder
