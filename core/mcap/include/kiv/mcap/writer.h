#pragma once
// A small, general writer of MCAP files (the published container format for
// timestamped pub/sub messages): magic, header, schema and channel records,
// messages grouped into compressed chunks with their message indexes,
// metadata records, and a summary section (schemas, channels, statistics,
// chunk and metadata indexes, summary offsets) closed by the footer. It
// knows nothing of what the messages hold.
//
// Every failure is an error value; a failed write to the output is sticky,
// because the offsets and checksums of everything after it would be wrong.
// Schemas and channels are found by their content in constant time.
// Chunk, data-section and summary checksums are CRC-32 (kiv/mcap/crc32.h).

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kiv/common/bytes.h"
#include "kiv/common/error.h"
#include "kiv/mcap/output.h"

namespace kiv::mcap {

class RecordSpill;

enum class Compression { None, Zstd };

struct Options {
  std::string profile;
  std::string library = "kiv-mcap";
  bool chunked = true;
  std::uint64_t chunk_size = 786432;  // a chunk this large is closed before the next message
  Compression compression = Compression::Zstd;
  int zstd_level = 0;  // 0: the compressor's default level
  bool message_indexes = true;
  bool chunk_indexes = true;
  bool metadata_indexes = true;
  bool statistics = true;
  bool summary_offsets = true;
  bool repeat_schemas = true;   // schema records again in the summary
  bool repeat_channels = true;  // channel records again in the summary
  bool crcs = true;             // of chunks, the data section and the summary
  // Where the chunk index records wait for the summary: an unlinked temporary
  // file in this directory (or the system's), so that the writer's memory does
  // not grow with the number of chunks. Empty: they wait in memory.
  std::string spill_directory;
};

using Metadata = std::map<std::string, std::string>;

struct Message {
  std::uint16_t channel_id = 0;
  std::uint32_t sequence = 0;
  std::uint64_t log_time = 0;      // nanoseconds
  std::uint64_t publish_time = 0;  // nanoseconds
  ByteView data;
};

namespace op {
inline constexpr std::uint8_t kHeader = 0x01, kFooter = 0x02, kSchema = 0x03, kChannel = 0x04,
                              kMessage = 0x05, kChunk = 0x06, kMessageIndex = 0x07,
                              kChunkIndex = 0x08, kStatistics = 0x0B, kMetadata = 0x0C,
                              kMetadataIndex = 0x0D, kSummaryOffset = 0x0E, kDataEnd = 0x0F;
}  // namespace op

inline constexpr std::uint8_t kMagic[8] = {0x89, 'M', 'C', 'A', 'P', '0', '\r', '\n'};

class Writer {
 public:
  // Writes the magic and the header to `output`.
  static Result<std::unique_ptr<Writer>> create(std::unique_ptr<Output> output, Options options);

  // A writer dropped without finish() is finished here, its error ignored.
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Ids start at 1 and end at 65535 ("too many schemas", "too many channels").
  // Registering identical content again returns the same id and writes nothing.
  Result<std::uint16_t> add_schema(std::string_view name, std::string_view encoding, ByteView data);
  Result<std::uint16_t> add_channel(std::uint16_t schema_id, std::string_view topic,
                                    std::string_view message_encoding, const Metadata& metadata);
  Result<void> write_message(const Message& message);
  // A named metadata record in the data section, outside any chunk (an open
  // chunk is closed first), indexed in the summary.
  Result<void> write_metadata(std::string_view name, const Metadata& metadata);

  // Closes the open chunk, if any, and pushes the buffered bytes to the output.
  Result<void> flush();
  // Closes the open chunk, writes the data end, the summary section and the
  // footer, and flushes. Any call after it fails.
  Result<void> finish();
  bool finished() const noexcept { return finished_; }
  // The error of the failed write to the output, empty while none failed.
  std::string_view failure() const noexcept { return failure_; }
  // Bytes of summary records held in memory until finish().
  std::size_t retained_summary_bytes() const noexcept;
  // Bytes handed to the output so far, and the uncompressed bytes of the
  // records waiting in the open chunk (none when no chunk is open).
  std::uint64_t bytes_written() const noexcept { return position_; }
  std::size_t open_chunk_bytes() const noexcept { return chunk_.size(); }

 private:
  struct Token {};

 public:
  Writer(Token, std::unique_ptr<Output> output, Options options);

 private:
  struct SchemaEntry {
    std::string name, encoding;
    Bytes data;
  };
  struct ChannelEntry {
    std::uint16_t schema_id;
    std::string topic, message_encoding;
    Metadata metadata;
    std::uint64_t message_count = 0;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> chunk_index;  // (log time, offset)
  };

  Result<void> usable() const;
  Result<void> emit(ByteView bytes);
  // A finished record in scratch_ goes into the open chunk or straight to the output.
  Result<void> put_record();
  Result<void> close_chunk();
  Result<void> write_summary();

  std::unique_ptr<Output> output_;
  Options options_;
  std::string failure_;  // the sticky error of a failed output write
  bool finished_ = false;
  std::uint64_t position_ = 0;
  std::uint32_t crc_ = 0;  // running CRC of the data section, then of the summary

  std::vector<SchemaEntry> schemas_;    // id = index + 1
  std::vector<ChannelEntry> channels_;  // id = index + 1
  // Ids by content: a record's fields after its id, as written.
  std::unordered_map<std::string, std::uint16_t> schema_ids_, channel_ids_;
  std::string key_;  // the content being looked up

  Bytes scratch_;  // the record being built
  Bytes chunk_;    // uncompressed records of the open chunk
  bool chunk_open_ = false;
  std::uint64_t chunk_start_time_ = 0, chunk_end_time_ = 0;
  bool chunk_has_messages_ = false;
  std::vector<std::uint16_t> chunk_channels_;  // channels with messages in the open chunk
  std::vector<std::pair<std::uint16_t, std::uint64_t>> message_index_offsets_;  // of the chunk being closed
  Bytes compressed_;
  struct Compressor;
  std::unique_ptr<Compressor> compressor_;
  std::unique_ptr<RecordSpill> chunk_indexes_;  // the chunk index records, as written
  Bytes metadata_indexes_;                       // the metadata index records, as written
  std::uint32_t metadata_count_ = 0;

  std::uint64_t message_count_ = 0;
  std::uint64_t chunk_count_ = 0;
  std::uint64_t start_time_ = 0, end_time_ = 0;
};

}  // namespace kiv::mcap
