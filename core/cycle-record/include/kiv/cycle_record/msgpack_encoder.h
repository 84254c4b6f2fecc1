#pragma once
// The MessagePack writer of cycle records, named form: every record is a map
// from field name to value, entries in declared order (the schema's). Every
// producer of record bytes writes through it, whatever it reads from: the
// encoder of typed records, and the record walk that writes straight from a
// parsed text (record_walk.h), so all write the same bytes for one record.

#include <msgpack/pack.hpp>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kiv/common/bytes.h"
#include "kiv/common/json.h"
#include "kiv/cycle_record/cycle_record.h"
#include "kiv/cycle_record/schema.h"

namespace kiv::cycle_record {

// MessagePack lengths are 32-bit; a longer string, byte string, list or map
// cannot be written: the Encoder throws TooLarge, which its users turn into
// the error kTooLarge.
struct TooLarge {};
inline constexpr std::string_view kTooLarge =
    "value too large for MessagePack (over 4294967295 bytes or items)";

namespace detail {

// The packer's output stream, appending to our byte string. The packer
// writes a few bytes at a time, so the string is grown ahead in large steps
// and cut to what was written when the sink goes; the place to write is kept
// as a pointer, and copies of the packer's small sizes are inlined.
class Sink {
 public:
  explicit Sink(Bytes& out) : out_(out), at_(out.data() + out.size()), end_(at_) {}
  ~Sink() { out_.resize(size()); }
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  void write(const char* data, std::size_t size) {
    if (static_cast<std::size_t>(end_ - at_) < size) grow(size);
    switch (size) {
      case 0: return;
      case 1: *at_ = static_cast<std::uint8_t>(*data); break;
      case 2: std::memcpy(at_, data, 2); break;
      case 3: std::memcpy(at_, data, 3); break;
      case 5: std::memcpy(at_, data, 5); break;
      case 9: std::memcpy(at_, data, 9); break;
      default: std::memcpy(at_, data, size); break;
    }
    at_ += size;
  }
  std::size_t size() const { return static_cast<std::size_t>(at_ - out_.data()); }

 private:
  void grow(std::size_t size) {
    const std::size_t used = this->size();
    out_.resize(std::max({out_.capacity(), 2 * out_.size(), used + size}));
    at_ = out_.data() + used;
    end_ = out_.data() + out_.size();
  }

  Bytes& out_;
  std::uint8_t* at_;  // where the next byte goes
  std::uint8_t* end_;
};

inline std::uint32_t length(std::size_t n) {
  if (n > std::numeric_limits<std::uint32_t>::max()) throw TooLarge{};
  return static_cast<std::uint32_t>(n);
}

}  // namespace detail

// Where a record's image list lies in its encoding: the recorder's worker
// puts collected frames in its place.
struct ImageListPlace {
  std::size_t at = 0;
  std::size_t size = 0;
};

class Encoder {
 public:
  explicit Encoder(Bytes& out) : sink_{out}, pk_(sink_) {}

  std::size_t position() const { return sink_.size(); }
  // The place of the image list of the last record written.
  const ImageListPlace& image_list() const { return image_list_; }

  // A record of any type with a schema, every field from `record`.
  template <Record S>
  void value(const S& record) {
    begin_record<S>();
    for_each_field<S>([&](const auto& field, auto) {
      return this->field(field, [&] {
        value(field.of(record));
        return true;
      });
    });
  }

  // The parts of a record for writers that take the values from elsewhere:
  // the map header, then each field in declared order, through field() or
  // default_field().
  template <Record S>
  void begin_record() {
    map_header(kFieldCount<S>);
  }
  // The field's key, then its value through write(), which returns false to
  // give up; notes where the record's image list lies.
  template <class F, class Write>
  bool field(const F& field, Write&& write) {
    value(field.name);
    if constexpr (std::is_same_v<typename F::Type, std::vector<ImageData>>) {
      const std::size_t at = position();
      const bool written = write();
      image_list_ = {at, position() - at};
      return written;
    } else {
      return write();
    }
  }
  // A field left out: its key and the value of a default record.
  template <class F>
  void default_field(const F& field) {
    this->field(field, [&] {
      value(field.of(default_record<typename F::Struct>()));
      return true;
    });
  }

  void map_header(std::size_t n) { pk_.pack_map(detail::length(n)); }
  void array_header(std::size_t n) { pk_.pack_array(detail::length(n)); }
  void bin_header(std::size_t n) { pk_.pack_bin(detail::length(n)); }
  void byte(std::uint8_t b) { sink_.write(reinterpret_cast<const char*>(&b), 1); }
  void nil() { pk_.pack_nil(); }
  // Bytes already encoded elsewhere, as they are.
  void raw(ByteView bytes) { sink_.write(reinterpret_cast<const char*>(bytes.data()), bytes.size()); }

  void value(std::string_view s) {
    pk_.pack_str(detail::length(s.size()));
    pk_.pack_str_body(s.data(), static_cast<std::uint32_t>(s.size()));
  }
  void value(const std::string& s) { value(std::string_view(s)); }
  void value(bool b) { b ? pk_.pack_true() : pk_.pack_false(); }
  void value(std::uint64_t u) { pk_.pack_uint64(u); }
  void value(std::uint32_t u) { pk_.pack_uint64(u); }
  // Non-negative values take the unsigned forms, negative ones the shortest
  // signed form.
  void value(std::int64_t i) { pk_.pack_int64(i); }
  // The packer turns integral doubles into integers; the record keeps them
  // float 64 always, so the 9 bytes are written here.
  void value(double d) {
    auto bits = std::bit_cast<std::uint64_t>(d);
    char buf[9];
    buf[0] = static_cast<char>(0xcb);
    for (int i = 0; i < 8; ++i) buf[1 + i] = static_cast<char>(bits >> (56 - 8 * i));
    sink_.write(buf, sizeof buf);
  }
  void value(const Bytes& bytes) {
    bin_header(bytes.size());
    raw(bytes);
  }

  template <class T>
  void value(const std::optional<T>& o) {
    if (o) {
      value(*o);
    } else {
      nil();
    }
  }

  template <class T>
  void value(const std::vector<T>& items) {
    array_header(items.size());
    for (const T& item : items) value(item);
  }

  template <class T>
  void value(const std::map<std::string, T>& map) {
    map_header(map.size());
    for (const auto& [k, v] : map) {
      value(k);
      value(v);
    }
  }

  void value(const json::Value& v) {
    std::visit([this](const auto& x) { json_value(x); }, v.storage());
  }

 private:
  void json_value(std::nullptr_t) { nil(); }
  void json_value(bool b) { value(b); }
  void json_value(std::uint64_t u) { value(u); }
  void json_value(std::int64_t i) { value(i); }
  void json_value(double d) { value(d); }
  void json_value(const std::string& s) { value(s); }
  void json_value(const json::Array& items) {
    array_header(items.size());
    for (const json::Value& item : items) value(item);
  }
  void json_value(const json::Object& object) {
    // Entries are kept in ascending key order already.
    map_header(object.size());
    for (const auto& [k, v] : object.entries()) {
      value(k);
      value(v);
    }
  }

  detail::Sink sink_;
  msgpack::packer<detail::Sink> pk_;
  ImageListPlace image_list_;
};

}  // namespace kiv::cycle_record
