#include "kiv/mcap/writer.h"

#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

#include "kiv/common/strings.h"
#include "kiv/mcap/crc32.h"
#include "record_spill.h"

namespace kiv::mcap {
namespace {

// Little-endian record building.
void put_u8(Bytes& out, std::uint8_t v) { out.push_back(v); }
template <class T>
void put_le(Bytes& out, T v) {
  for (std::size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put_raw(Bytes& out, ByteView data) { out.insert(out.end(), data.begin(), data.end()); }
void put_string(Bytes& out, std::string_view s) {
  put_le<std::uint32_t>(out, static_cast<std::uint32_t>(s.size()));
  out.insert(out.end(), s.begin(), s.end());
}
void patch_le32(Bytes& out, std::size_t at, std::uint32_t v) {
  for (std::size_t i = 0; i < 4; ++i) out[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void patch_le64(Bytes& out, std::size_t at, std::uint64_t v) {
  for (std::size_t i = 0; i < 8; ++i) out[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Starts a record in `out`: opcode and a length to be patched by end_record.
std::size_t begin_record(Bytes& out, std::uint8_t opcode) {
  put_u8(out, opcode);
  std::size_t at = out.size();
  put_le<std::uint64_t>(out, 0);
  return at;
}
void end_record(Bytes& out, std::size_t at) { patch_le64(out, at, out.size() - at - 8); }

void put_metadata(Bytes& out, const Metadata& metadata) {
  std::size_t at = out.size();
  put_le<std::uint32_t>(out, 0);
  for (const auto& [key, value] : metadata) {
    put_string(out, key);
    put_string(out, value);
  }
  patch_le32(out, at, static_cast<std::uint32_t>(out.size() - at - 4));
}

constexpr std::uint64_t kMaxString = std::numeric_limits<std::uint32_t>::max();

bool fits(std::string_view s) { return s.size() <= kMaxString; }

// Content keys: each part with its length first, so that no two contents share a key.
void key_part(std::string& key, std::string_view part) {
  const auto n = static_cast<std::uint32_t>(part.size());
  key.append(reinterpret_cast<const char*>(&n), sizeof n);
  key.append(part);
}
std::string_view as_chars(ByteView data) {
  return {reinterpret_cast<const char*>(data.data()), data.size()};
}

}  // namespace

struct Writer::Compressor {
  struct Free {
    void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
  };
  std::unique_ptr<ZSTD_CCtx, Free> context;
};

Writer::Writer(Token, std::unique_ptr<Output> output, Options options)
    : output_(std::move(output)),
      options_(std::move(options)),
      chunk_indexes_(std::make_unique<RecordSpill>(options_.spill_directory)) {}

Result<std::unique_ptr<Writer>> Writer::create(std::unique_ptr<Output> output, Options options) {
  if (!output) return fail("no output");
  if (!fits(options.profile) || !fits(options.library)) return fail("header string too long");
  auto writer = std::make_unique<Writer>(Token{}, std::move(output), std::move(options));
  if (writer->options_.chunked && writer->options_.compression == Compression::Zstd) {
    writer->compressor_ = std::make_unique<Compressor>();
    writer->compressor_->context.reset(ZSTD_createCCtx());
    if (!writer->compressor_->context) throw std::bad_alloc();
    int level = writer->options_.zstd_level == 0 ? ZSTD_CLEVEL_DEFAULT : writer->options_.zstd_level;
    size_t r = ZSTD_CCtx_setParameter(writer->compressor_->context.get(), ZSTD_c_compressionLevel, level);
    if (ZSTD_isError(r)) return fail(str_cat("zstd: ", ZSTD_getErrorName(r)));
  }
  Bytes& s = writer->scratch_;
  put_raw(s, kMagic);
  std::size_t at = begin_record(s, op::kHeader);
  put_string(s, writer->options_.profile);
  put_string(s, writer->options_.library);
  end_record(s, at);
  if (auto r = writer->emit(s); !r) {
    writer->finished_ = true;  // nothing worth completing
    return std::unexpected(r.error());
  }
  s.clear();
  return writer;
}

Writer::~Writer() {
  if (!finished_) (void)finish();
}

std::size_t Writer::retained_summary_bytes() const noexcept { return chunk_indexes_->held(); }

Result<void> Writer::usable() const {
  if (finished_) return fail("the writer is finished");
  if (!failure_.empty()) return fail(str_cat("an earlier write failed: ", failure_));
  return {};
}

Result<void> Writer::emit(ByteView bytes) {
  if (auto r = output_->write(bytes); !r) {
    failure_ = r.error().message;
    return r;
  }
  if (options_.crcs) crc_ = crc32(bytes, crc_);
  position_ += bytes.size();
  return {};
}

Result<void> Writer::put_record() {
  if (options_.chunked) {
    chunk_open_ = true;
    chunk_.insert(chunk_.end(), scratch_.begin(), scratch_.end());
    scratch_.clear();
    return {};
  }
  auto r = emit(scratch_);
  scratch_.clear();
  return r;
}

Result<std::uint16_t> Writer::add_schema(std::string_view name, std::string_view encoding,
                                         ByteView data) {
  if (auto r = usable(); !r) return std::unexpected(r.error());
  key_.clear();
  key_part(key_, name);
  key_part(key_, encoding);
  key_part(key_, as_chars(data));
  if (auto known = schema_ids_.find(key_); known != schema_ids_.end()) return known->second;
  if (schemas_.size() >= std::numeric_limits<std::uint16_t>::max()) return fail("too many schemas");
  if (!fits(name) || !fits(encoding) || data.size() > kMaxString) return fail("schema too large");
  schemas_.push_back({std::string(name), std::string(encoding), Bytes(data.begin(), data.end())});
  const auto id = static_cast<std::uint16_t>(schemas_.size());
  schema_ids_.emplace(key_, id);
  std::size_t at = begin_record(scratch_, op::kSchema);
  put_le<std::uint16_t>(scratch_, id);
  put_string(scratch_, name);
  put_string(scratch_, encoding);
  put_le<std::uint32_t>(scratch_, static_cast<std::uint32_t>(data.size()));
  put_raw(scratch_, data);
  end_record(scratch_, at);
  if (auto r = put_record(); !r) return std::unexpected(r.error());
  return id;
}

Result<std::uint16_t> Writer::add_channel(std::uint16_t schema_id, std::string_view topic,
                                          std::string_view message_encoding,
                                          const Metadata& metadata) {
  if (auto r = usable(); !r) return std::unexpected(r.error());
  if (schema_id > schemas_.size()) return fail(str_cat("unknown schema id ", schema_id));
  key_.clear();
  key_.append(reinterpret_cast<const char*>(&schema_id), sizeof schema_id);
  key_part(key_, topic);
  key_part(key_, message_encoding);
  for (const auto& [k, v] : metadata) {
    key_part(key_, k);
    key_part(key_, v);
  }
  if (auto known = channel_ids_.find(key_); known != channel_ids_.end()) return known->second;
  if (channels_.size() >= std::numeric_limits<std::uint16_t>::max()) return fail("too many channels");
  if (!fits(topic) || !fits(message_encoding)) return fail("channel too large");
  channels_.push_back({schema_id, std::string(topic), std::string(message_encoding), metadata, 0, {}});
  const auto id = static_cast<std::uint16_t>(channels_.size());
  channel_ids_.emplace(key_, id);
  std::size_t at = begin_record(scratch_, op::kChannel);
  put_le<std::uint16_t>(scratch_, id);
  put_le<std::uint16_t>(scratch_, schema_id);
  put_string(scratch_, topic);
  put_string(scratch_, message_encoding);
  put_metadata(scratch_, metadata);
  end_record(scratch_, at);
  if (auto r = put_record(); !r) return std::unexpected(r.error());
  return id;
}

Result<void> Writer::write_message(const Message& m) {
  if (auto r = usable(); !r) return r;
  if (m.channel_id == 0 || m.channel_id > channels_.size())
    return fail(str_cat("unknown channel id ", m.channel_id));
  if (options_.chunked && chunk_open_ && chunk_.size() >= options_.chunk_size) {
    if (auto r = close_chunk(); !r) return r;
  }
  std::size_t at = begin_record(scratch_, op::kMessage);
  put_le<std::uint16_t>(scratch_, m.channel_id);
  put_le<std::uint32_t>(scratch_, m.sequence);
  put_le<std::uint64_t>(scratch_, m.log_time);
  put_le<std::uint64_t>(scratch_, m.publish_time);
  put_raw(scratch_, m.data);
  end_record(scratch_, at);
  ChannelEntry& channel = channels_[m.channel_id - 1];
  if (options_.chunked) {
    if (!chunk_has_messages_) {
      chunk_start_time_ = chunk_end_time_ = m.log_time;
      chunk_has_messages_ = true;
    }
    chunk_start_time_ = std::min(chunk_start_time_, m.log_time);
    chunk_end_time_ = std::max(chunk_end_time_, m.log_time);
    if (options_.message_indexes) {
      if (channel.chunk_index.empty()) chunk_channels_.push_back(m.channel_id);
      channel.chunk_index.emplace_back(m.log_time, chunk_.size());
    }
  }
  if (auto r = put_record(); !r) return r;
  if (message_count_ == 0) start_time_ = end_time_ = m.log_time;
  start_time_ = std::min(start_time_, m.log_time);
  end_time_ = std::max(end_time_, m.log_time);
  ++message_count_;
  ++channel.message_count;
  return {};
}

Result<void> Writer::write_metadata(std::string_view name, const Metadata& metadata) {
  if (auto r = usable(); !r) return r;
  if (!fits(name)) return fail("metadata name too long");
  if (auto r = close_chunk(); !r) return r;
  const std::uint64_t offset = position_;
  std::size_t at = begin_record(scratch_, op::kMetadata);
  put_string(scratch_, name);
  put_metadata(scratch_, metadata);
  end_record(scratch_, at);
  const std::uint64_t length = scratch_.size();
  auto r = emit(scratch_);
  scratch_.clear();
  if (!r) return r;
  ++metadata_count_;
  if (!options_.metadata_indexes) return {};
  std::size_t rec = begin_record(metadata_indexes_, op::kMetadataIndex);
  put_le<std::uint64_t>(metadata_indexes_, offset);
  put_le<std::uint64_t>(metadata_indexes_, length);
  put_string(metadata_indexes_, name);
  end_record(metadata_indexes_, rec);
  return {};
}

Result<void> Writer::close_chunk() {
  if (!chunk_open_) return {};
  const std::uint64_t uncompressed_size = chunk_.size();
  const std::uint32_t chunk_crc = options_.crcs ? crc32(chunk_) : 0;
  ByteView records = chunk_;
  std::string_view compression;
  if (compressor_) {
    const std::size_t bound = ZSTD_compressBound(chunk_.size());
    if (compressed_.size() < bound) compressed_.resize(bound);
    const std::size_t n = ZSTD_compress2(compressor_->context.get(), compressed_.data(), bound,
                                         chunk_.data(), chunk_.size());
    if (ZSTD_isError(n)) return fail(str_cat("zstd: ", ZSTD_getErrorName(n)));
    records = ByteView(compressed_.data(), n);
    compression = "zstd";
  }
  const std::uint64_t start_time = chunk_has_messages_ ? chunk_start_time_ : 0;
  const std::uint64_t end_time = chunk_has_messages_ ? chunk_end_time_ : 0;
  const std::uint64_t chunk_offset = position_;
  std::size_t at = begin_record(scratch_, op::kChunk);
  put_le<std::uint64_t>(scratch_, start_time);
  put_le<std::uint64_t>(scratch_, end_time);
  put_le<std::uint64_t>(scratch_, uncompressed_size);
  put_le<std::uint32_t>(scratch_, chunk_crc);
  put_string(scratch_, compression);
  put_le<std::uint64_t>(scratch_, records.size());
  // The records follow the chunk's fields directly; the length covers them too.
  patch_le64(scratch_, at, scratch_.size() - at - 8 + records.size());
  const std::uint64_t chunk_length = scratch_.size() + records.size();
  auto r = emit(scratch_);
  scratch_.clear();
  if (r) r = emit(records);

  // Message indexes follow the chunk, one per channel with messages in it.
  const std::uint64_t indexes_start = position_;
  auto& index_offsets = message_index_offsets_;
  index_offsets.clear();
  for (std::uint16_t id : chunk_channels_) {
    auto& entries = channels_[id - 1].chunk_index;
    if (r) {
      index_offsets.emplace_back(id, position_);
      std::size_t rec = begin_record(scratch_, op::kMessageIndex);
      put_le<std::uint16_t>(scratch_, id);
      put_le<std::uint32_t>(scratch_, static_cast<std::uint32_t>(entries.size() * 16));
      for (auto [time, offset] : entries) {
        put_le<std::uint64_t>(scratch_, time);
        put_le<std::uint64_t>(scratch_, offset);
      }
      end_record(scratch_, rec);
      r = emit(scratch_);
      scratch_.clear();
    }
    entries.clear();
  }
  const std::uint64_t message_index_length = position_ - indexes_start;
  chunk_channels_.clear();
  chunk_.clear();
  chunk_open_ = false;
  chunk_has_messages_ = false;
  if (!r) return r;
  ++chunk_count_;
  if (!options_.chunk_indexes) return {};
  // The chunk's index record for the summary, written now and kept aside.
  std::ranges::sort(index_offsets);
  std::size_t rec = begin_record(scratch_, op::kChunkIndex);
  put_le<std::uint64_t>(scratch_, start_time);
  put_le<std::uint64_t>(scratch_, end_time);
  put_le<std::uint64_t>(scratch_, chunk_offset);
  put_le<std::uint64_t>(scratch_, chunk_length);
  put_le<std::uint32_t>(scratch_, static_cast<std::uint32_t>(index_offsets.size() * 10));
  for (auto [id, offset] : index_offsets) {
    put_le<std::uint16_t>(scratch_, id);
    put_le<std::uint64_t>(scratch_, offset);
  }
  put_le<std::uint64_t>(scratch_, message_index_length);
  put_string(scratch_, compression);
  put_le<std::uint64_t>(scratch_, records.size());
  put_le<std::uint64_t>(scratch_, uncompressed_size);
  end_record(scratch_, rec);
  chunk_indexes_->append(scratch_);
  scratch_.clear();
  return {};
}

Result<void> Writer::flush() {
  if (auto r = usable(); !r) return r;
  if (auto r = close_chunk(); !r) return r;
  if (auto r = output_->flush(); !r) {
    failure_ = r.error().message;
    return r;
  }
  return {};
}

Result<void> Writer::write_summary() {
  // Data end: its CRC covers every byte before it, from the magic on.
  std::size_t at = begin_record(scratch_, op::kDataEnd);
  put_le<std::uint32_t>(scratch_, options_.crcs ? crc_ : 0);
  end_record(scratch_, at);
  if (auto r = emit(scratch_); !r) return r;
  scratch_.clear();

  const std::uint64_t summary_start = position_;
  crc_ = 0;
  struct Group {
    std::uint8_t opcode;
    std::uint64_t start, length;
  };
  std::vector<Group> groups;
  auto group = [&](std::uint8_t opcode, auto&& write_records) -> Result<void> {
    const std::uint64_t start = position_;
    write_records();
    if (scratch_.empty()) return {};
    auto r = emit(scratch_);
    scratch_.clear();
    if (r) groups.push_back({opcode, start, position_ - start});
    return r;
  };

  auto r = group(op::kSchema, [&] {
    if (!options_.repeat_schemas) return;
    for (std::size_t i = 0; i < schemas_.size(); ++i) {
      const SchemaEntry& e = schemas_[i];
      std::size_t rec = begin_record(scratch_, op::kSchema);
      put_le<std::uint16_t>(scratch_, static_cast<std::uint16_t>(i + 1));
      put_string(scratch_, e.name);
      put_string(scratch_, e.encoding);
      put_le<std::uint32_t>(scratch_, static_cast<std::uint32_t>(e.data.size()));
      put_raw(scratch_, e.data);
      end_record(scratch_, rec);
    }
  });
  if (r) r = group(op::kChannel, [&] {
    if (!options_.repeat_channels) return;
    for (std::size_t i = 0; i < channels_.size(); ++i) {
      const ChannelEntry& e = channels_[i];
      std::size_t rec = begin_record(scratch_, op::kChannel);
      put_le<std::uint16_t>(scratch_, static_cast<std::uint16_t>(i + 1));
      put_le<std::uint16_t>(scratch_, e.schema_id);
      put_string(scratch_, e.topic);
      put_string(scratch_, e.message_encoding);
      put_metadata(scratch_, e.metadata);
      end_record(scratch_, rec);
    }
  });
  if (r) r = group(op::kStatistics, [&] {
    if (!options_.statistics) return;
    std::size_t rec = begin_record(scratch_, op::kStatistics);
    put_le<std::uint64_t>(scratch_, message_count_);
    put_le<std::uint16_t>(scratch_, static_cast<std::uint16_t>(schemas_.size()));
    put_le<std::uint32_t>(scratch_, static_cast<std::uint32_t>(channels_.size()));
    put_le<std::uint32_t>(scratch_, 0);  // attachments
    put_le<std::uint32_t>(scratch_, metadata_count_);
    put_le<std::uint32_t>(scratch_, static_cast<std::uint32_t>(chunk_count_));
    put_le<std::uint64_t>(scratch_, message_count_ ? start_time_ : 0);
    put_le<std::uint64_t>(scratch_, message_count_ ? end_time_ : 0);
    // Per-channel counts are only meaningful with the channels in the summary.
    std::size_t map_at = scratch_.size();
    put_le<std::uint32_t>(scratch_, 0);
    if (options_.repeat_channels) {
      for (std::size_t i = 0; i < channels_.size(); ++i) {
        put_le<std::uint16_t>(scratch_, static_cast<std::uint16_t>(i + 1));
        put_le<std::uint64_t>(scratch_, channels_[i].message_count);
      }
    }
    patch_le32(scratch_, map_at, static_cast<std::uint32_t>(scratch_.size() - map_at - 4));
    end_record(scratch_, rec);
  });
  if (r) {
    const std::uint64_t start = position_;
    r = chunk_indexes_->replay([&](ByteView records) { return emit(records); });
    if (r && position_ != start) groups.push_back({op::kChunkIndex, start, position_ - start});
  }
  if (r) r = group(op::kMetadataIndex, [&] { put_raw(scratch_, metadata_indexes_); });
  if (!r) return r;

  const bool has_summary = position_ != summary_start;
  std::uint64_t offsets_start = 0;
  if (options_.summary_offsets && !groups.empty()) {
    offsets_start = position_;
    for (const Group& g : groups) {
      std::size_t rec = begin_record(scratch_, op::kSummaryOffset);
      put_u8(scratch_, g.opcode);
      put_le<std::uint64_t>(scratch_, g.start);
      put_le<std::uint64_t>(scratch_, g.length);
      end_record(scratch_, rec);
    }
    if (auto e = emit(scratch_); !e) return e;
    scratch_.clear();
  }

  // Footer: the summary CRC runs from the summary's start through the footer's
  // offset fields. A file without a summary section has no CRC of it.
  if (!has_summary) crc_ = 0;
  put_u8(scratch_, op::kFooter);
  put_le<std::uint64_t>(scratch_, 8 + 8 + 4);
  put_le<std::uint64_t>(scratch_, has_summary ? summary_start : 0);
  put_le<std::uint64_t>(scratch_, offsets_start);
  std::uint32_t summary_crc = 0;
  if (options_.crcs && has_summary) summary_crc = crc32(scratch_, crc_);
  put_le<std::uint32_t>(scratch_, summary_crc);
  put_raw(scratch_, kMagic);
  auto e = emit(scratch_);
  scratch_.clear();
  return e;
}

Result<void> Writer::finish() {
  if (auto r = usable(); !r) return r;
  finished_ = true;  // whatever happens below, the writer is done
  if (auto r = close_chunk(); !r) return r;
  if (auto r = write_summary(); !r) return r;
  if (auto r = output_->flush(); !r) {
    failure_ = r.error().message;
    return r;
  }
  return {};
}

}  // namespace kiv::mcap
