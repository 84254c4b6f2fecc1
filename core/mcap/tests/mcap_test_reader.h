#pragma once
// A checking reader for the tests: walks an MCAP file record by record and
// checks every checksum, offset and length the writer put into it.
// Failures are reported through GoogleTest assertions.

#include <gtest/gtest.h>
#include <zstd.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "kiv/mcap/crc32.h"
#include "kiv/mcap/writer.h"

namespace kiv::mcap::testing {

struct ReadMessage {
  std::uint16_t channel_id;
  std::uint32_t sequence;
  std::uint64_t log_time, publish_time;
  Bytes data;
  friend bool operator==(const ReadMessage&, const ReadMessage&) = default;
};

struct ReadChannel {
  std::uint16_t schema_id;
  std::string topic, message_encoding;
  Metadata metadata;
  friend bool operator==(const ReadChannel&, const ReadChannel&) = default;
};

struct ReadSchema {
  std::string name, encoding;
  Bytes data;
  friend bool operator==(const ReadSchema&, const ReadSchema&) = default;
};

struct ReadMetadata {
  std::string name;
  Metadata metadata;
  friend bool operator==(const ReadMetadata&, const ReadMetadata&) = default;
};

struct ReadFile {
  std::string profile, library;
  std::vector<ReadMetadata> metadata;  // the data section's metadata records, in order
  std::map<std::uint16_t, ReadSchema> schemas;
  std::map<std::uint16_t, ReadChannel> channels;
  std::vector<ReadMessage> messages;
  std::vector<std::size_t> messages_per_chunk;
  std::size_t chunks = 0;
  bool complete = false;  // data end, summary and footer seen
  std::size_t missing_crcs = 0;  // checksums written as 0 (not available)
  // From the summary section.
  std::size_t summary_schemas = 0, summary_channels = 0, chunk_indexes = 0, metadata_indexes = 0,
              summary_offsets = 0;
  bool statistics = false;
  std::uint64_t stat_messages = 0, stat_chunks = 0, stat_start = 0, stat_end = 0, stat_metadata = 0;
  std::map<std::uint16_t, std::uint64_t> stat_channel_counts;
};

class Cursor {
 public:
  Cursor(const Bytes& b, std::size_t at, std::size_t end) : b_(b), at_(at), end_(end) {}
  bool ok() const { return ok_; }
  std::size_t at() const { return at_; }
  std::size_t left() const { return end_ - at_; }
  std::uint64_t le(std::size_t n) {
    if (!need(n)) return 0;
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v |= std::uint64_t{b_[at_ + i]} << (8 * i);
    at_ += n;
    return v;
  }
  Bytes raw(std::size_t n) {
    if (!need(n)) return {};
    Bytes out(b_.begin() + static_cast<std::ptrdiff_t>(at_), b_.begin() + static_cast<std::ptrdiff_t>(at_ + n));
    at_ += n;
    return out;
  }
  std::string str() {
    Bytes r = raw(le(4));
    return std::string(r.begin(), r.end());
  }
  Metadata map() {
    std::size_t n = le(4), stop = at_ + n;
    Metadata m;
    while (ok_ && at_ < stop) {
      std::string k = str();
      m[k] = str();
    }
    return m;
  }

 private:
  bool need(std::size_t n) {
    if (at_ + n > end_) ok_ = false;
    return ok_;
  }
  const Bytes& b_;
  std::size_t at_, end_;
  bool ok_ = true;
};

// Reads the records of one uncompressed chunk; offsets of messages by position.
inline void read_chunk_records(const Bytes& records, ReadFile& file,
                               std::map<std::uint64_t, ReadMessage>& by_offset) {
  Cursor c(records, 0, records.size());
  while (c.ok() && c.left() > 0) {
    const std::size_t start = c.at();
    const auto opcode = static_cast<std::uint8_t>(c.le(1));
    const std::uint64_t length = c.le(8);
    ASSERT_LE(length, c.left());
    Cursor r(records, c.at(), c.at() + length);
    if (opcode == op::kSchema) {
      auto id = static_cast<std::uint16_t>(r.le(2));
      ReadSchema s{r.str(), r.str(), r.raw(r.le(4))};
      file.schemas[id] = s;
    } else if (opcode == op::kChannel) {
      auto id = static_cast<std::uint16_t>(r.le(2));
      ReadChannel ch{static_cast<std::uint16_t>(r.le(2)), r.str(), r.str(), r.map()};
      ASSERT_TRUE(file.schemas.contains(ch.schema_id)) << "channel before its schema";
      file.channels[id] = ch;
    } else if (opcode == op::kMessage) {
      ReadMessage m{static_cast<std::uint16_t>(r.le(2)), static_cast<std::uint32_t>(r.le(4)), r.le(8),
                    r.le(8), {}};
      m.data = r.raw(r.left());
      ASSERT_TRUE(file.channels.contains(m.channel_id)) << "message before its channel";
      by_offset[start] = m;
      file.messages.push_back(m);
    } else {
      ADD_FAILURE() << "unexpected record in a chunk: " << int(opcode);
    }
    ASSERT_TRUE(r.ok());
    c.raw(length);
  }
}

// Reads a file written by Writer; `must_be_complete` false reads as far as
// whole records go (a file whose writer was never finished).
inline ReadFile read_file(const Bytes& bytes, bool must_be_complete = true) {
  ReadFile file;
  [&] {
    ASSERT_GE(bytes.size(), 8u);
    ASSERT_TRUE(std::equal(kMagic, kMagic + 8, bytes.begin()));
    Cursor c(bytes, 8, bytes.size());
    std::vector<std::map<std::uint64_t, ReadMessage>> chunk_messages;
    std::map<std::uint64_t, std::size_t> chunk_at;  // file offset -> chunk number
    std::map<std::uint64_t, std::uint16_t> index_at;  // file offset -> channel of message index
    std::map<std::uint64_t, std::pair<std::uint64_t, std::string>> metadata_at;  // file offset -> length, name
    std::size_t summary_start = 0;
    bool in_summary = false;
    while (c.left() >= 9) {
      const std::size_t start = c.at();
      const auto opcode = static_cast<std::uint8_t>(c.le(1));
      const std::uint64_t length = c.le(8);
      if (length > c.left()) break;  // a cut-off record ends a partial file
      Cursor r(bytes, c.at(), c.at() + length);
      if (opcode == op::kHeader) {
        file.profile = r.str();
        file.library = r.str();
      } else if (opcode == op::kChunk) {
        const std::uint64_t t0 = r.le(8), t1 = r.le(8), size = r.le(8);
        const auto crc = static_cast<std::uint32_t>(r.le(4));
        const std::string compression = r.str();
        Bytes stored = r.raw(r.le(8));
        Bytes records = stored;
        if (compression == "zstd") {
          records.assign(size, 0);
          const std::size_t n = ZSTD_decompress(records.data(), size, stored.data(), stored.size());
          ASSERT_FALSE(ZSTD_isError(n));
          ASSERT_EQ(n, size);
        } else {
          ASSERT_EQ(compression, "");
        }
        ASSERT_EQ(records.size(), size);
        if (crc != 0) {
          ASSERT_EQ(crc32(records), crc) << "chunk CRC";
        } else {
          ++file.missing_crcs;
        }
        std::map<std::uint64_t, ReadMessage> by_offset;
        read_chunk_records(records, file, by_offset);
        if (!by_offset.empty()) {
          std::uint64_t lo = UINT64_MAX, hi = 0;
          for (auto& [o, m] : by_offset) lo = std::min(lo, m.log_time), hi = std::max(hi, m.log_time);
          EXPECT_EQ(t0, lo);
          EXPECT_EQ(t1, hi);
        }
        chunk_at[start] = chunk_messages.size();
        file.messages_per_chunk.push_back(by_offset.size());
        chunk_messages.push_back(std::move(by_offset));
        ++file.chunks;
      } else if (opcode == op::kMessageIndex) {
        ASSERT_FALSE(chunk_messages.empty());
        auto channel = static_cast<std::uint16_t>(r.le(2));
        index_at[start] = channel;
        std::size_t n = r.le(4) / 16;
        for (std::size_t i = 0; i < n; ++i) {
          const std::uint64_t time = r.le(8), offset = r.le(8);
          auto& msgs = chunk_messages.back();
          ASSERT_TRUE(msgs.contains(offset)) << "message index points at no message";
          EXPECT_EQ(msgs[offset].log_time, time);
          EXPECT_EQ(msgs[offset].channel_id, channel);
        }
      } else if (opcode == op::kSchema && !in_summary) {
        auto id = static_cast<std::uint16_t>(r.le(2));
        file.schemas[id] = ReadSchema{r.str(), r.str(), r.raw(r.le(4))};
      } else if (opcode == op::kChannel && !in_summary) {
        auto id = static_cast<std::uint16_t>(r.le(2));
        file.channels[id] = ReadChannel{static_cast<std::uint16_t>(r.le(2)), r.str(), r.str(), r.map()};
      } else if (opcode == op::kMessage) {
        ReadMessage m{static_cast<std::uint16_t>(r.le(2)), static_cast<std::uint32_t>(r.le(4)), r.le(8),
                      r.le(8), {}};
        m.data = r.raw(r.left());
        ASSERT_TRUE(file.channels.contains(m.channel_id));
        file.messages.push_back(m);
      } else if (opcode == op::kMetadata && !in_summary) {
        ReadMetadata m{r.str(), r.map()};
        metadata_at[start] = {c.at() + length - start, m.name};
        file.metadata.push_back(std::move(m));
      } else if (opcode == op::kDataEnd) {
        const auto crc = static_cast<std::uint32_t>(r.le(4));
        if (crc != 0) {
          EXPECT_EQ(crc, crc32(ByteView(bytes.data(), start))) << "data section CRC";
        } else {
          ++file.missing_crcs;
        }
        in_summary = true;
        summary_start = c.at() + length;
      } else if (opcode == op::kSchema) {
        auto id = static_cast<std::uint16_t>(r.le(2));
        EXPECT_EQ(file.schemas.at(id), (ReadSchema{r.str(), r.str(), r.raw(r.le(4))}));
        ++file.summary_schemas;
      } else if (opcode == op::kChannel) {
        auto id = static_cast<std::uint16_t>(r.le(2));
        EXPECT_EQ(file.channels.at(id),
                  (ReadChannel{static_cast<std::uint16_t>(r.le(2)), r.str(), r.str(), r.map()}));
        ++file.summary_channels;
      } else if (opcode == op::kStatistics) {
        file.statistics = true;
        file.stat_messages = r.le(8);
        EXPECT_EQ(r.le(2), file.schemas.size());
        EXPECT_EQ(r.le(4), file.channels.size());
        EXPECT_EQ(r.le(4), 0u);
        file.stat_metadata = r.le(4);
        EXPECT_EQ(file.stat_metadata, file.metadata.size());
        file.stat_chunks = r.le(4);
        file.stat_start = r.le(8);
        file.stat_end = r.le(8);
        std::size_t n = r.le(4) / 10;
        for (std::size_t i = 0; i < n; ++i) {
          auto id = static_cast<std::uint16_t>(r.le(2));
          file.stat_channel_counts[id] = r.le(8);
        }
      } else if (opcode == op::kChunkIndex) {
        ++file.chunk_indexes;
        const std::uint64_t t0 = r.le(8), t1 = r.le(8), offset = r.le(8), chunk_length = r.le(8);
        ASSERT_TRUE(chunk_at.contains(offset)) << "chunk index points at no chunk";
        EXPECT_EQ(bytes[offset], op::kChunk);
        Cursor chunk(bytes, offset + 1, bytes.size());
        EXPECT_EQ(chunk.le(8) + 9, chunk_length);
        EXPECT_EQ(chunk.le(8), t0);
        EXPECT_EQ(chunk.le(8), t1);
        std::size_t n = r.le(4) / 10;
        std::uint64_t index_bytes = 0;
        for (std::size_t i = 0; i < n; ++i) {
          auto id = static_cast<std::uint16_t>(r.le(2));
          std::uint64_t at = r.le(8);
          ASSERT_TRUE(index_at.contains(at));
          EXPECT_EQ(index_at[at], id);
          Cursor idx(bytes, at + 1, bytes.size());
          index_bytes += idx.le(8) + 9;
        }
        EXPECT_EQ(r.le(8), index_bytes) << "message index length";
        r.str();
        r.le(8);
        r.le(8);
      } else if (opcode == op::kMetadataIndex) {
        ++file.metadata_indexes;
        const std::uint64_t offset = r.le(8), record_length = r.le(8);
        const std::string name = r.str();
        ASSERT_TRUE(metadata_at.contains(offset)) << "metadata index points at no metadata record";
        EXPECT_EQ(metadata_at[offset], std::make_pair(record_length, name));
      } else if (opcode == op::kSummaryOffset) {
        ++file.summary_offsets;
        const auto group = static_cast<std::uint8_t>(r.le(1));
        const std::uint64_t at = r.le(8), len = r.le(8);
        // The group is a run of records of that opcode exactly `len` bytes long.
        Cursor g(bytes, at, at + len);
        while (g.ok() && g.left() > 0) {
          EXPECT_EQ(g.le(1), group);
          g.raw(g.le(8));
        }
        EXPECT_TRUE(g.ok());
      } else if (opcode == op::kFooter) {
        const std::uint64_t s = r.le(8), o = r.le(8);
        const auto crc = static_cast<std::uint32_t>(r.le(4));
        if (s != 0) {
          EXPECT_EQ(s, summary_start);
          if (crc != 0) {
            EXPECT_EQ(crc, crc32(ByteView(bytes.data() + s, start + 1 + 8 + 16 - s))) << "summary CRC";
          } else {
            ++file.missing_crcs;
          }
        }
        if (o != 0) {
          EXPECT_EQ(bytes[o], op::kSummaryOffset);
        }
        c.raw(length);
        ASSERT_EQ(c.left(), 8u);
        EXPECT_TRUE(std::equal(kMagic, kMagic + 8, bytes.end() - 8));
        file.complete = true;
        break;
      } else {
        ADD_FAILURE() << "unexpected record " << int(opcode);
      }
      ASSERT_TRUE(r.ok()) << "record " << int(opcode) << " shorter than its fields";
      c.raw(length);
    }
    if (must_be_complete) {
      EXPECT_TRUE(file.complete) << "file not complete";
    }
  }();
  return file;
}

}  // namespace kiv::mcap::testing
