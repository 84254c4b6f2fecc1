#pragma once
// The MessagePack writer of cycle records, named form: every record is a map
// from field name to value, entries in declared order (the schema's). Every
// producer of record bytes writes through it, whatever it reads from: the
// encoder of typed records, and the record walk that writes straight from a
// parsed text (record_walk.h), so all write the same bytes for one record.
// Every value takes its shortest MessagePack form, as msgpack-c's packer
// writes it; each header and its value go into the buffer in one step.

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

// The output buffer, appending to our byte string: it is grown ahead in large
// steps and cut to what was written when the sink goes.
class Sink {
 public:
  explicit Sink(Bytes& out) : out_(out), at_(out.data() + out.size()), end_(at_) {}
  ~Sink() { out_.resize(size()); }
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  // Room for the next n bytes, which the caller writes at once.
  [[gnu::always_inline]] std::uint8_t* take(std::size_t n) {
    if (static_cast<std::size_t>(end_ - at_) < n) [[unlikely]] grow(n);
    std::uint8_t* at = at_;
    at_ += n;
    return at;
  }
  void write(const void* data, std::size_t size) {
    if (size != 0) std::memcpy(take(size), data, size);
  }
  std::size_t size() const { return static_cast<std::size_t>(at_ - out_.data()); }
  const std::uint8_t* data() const { return out_.data(); }

 private:
  [[gnu::noinline]] void grow(std::size_t n) {
    const std::size_t used = size();
    out_.resize(std::max({out_.capacity(), 2 * out_.size(), used + n}));
    at_ = out_.data() + used;
    end_ = out_.data() + out_.size();
  }

  Bytes& out_;
  std::uint8_t* at_;  // where the next byte goes
  std::uint8_t* end_;
};

// The big-endian bytes of the low `n` bytes of v, at `at`.
template <std::size_t n>
[[gnu::always_inline]] inline void store_big_endian(std::uint8_t* at, std::uint64_t v) {
  for (std::size_t i = 0; i < n; ++i) at[i] = static_cast<std::uint8_t>(v >> (8 * (n - 1 - i)));
}

inline std::uint32_t length(std::size_t n) {
  if (n > std::numeric_limits<std::uint32_t>::max()) throw TooLarge{};
  return static_cast<std::uint32_t>(n);
}

}  // namespace detail

class Encoder {
 public:
  explicit Encoder(Bytes& out) : sink_{out} {}

  std::size_t position() const { return sink_.size(); }
  // Moves what was noted of the record written into `cycle`: where its image
  // list lies (the recorder's worker puts collected frames in its place) and
  // where each of its own frames lies.
  void note_places(EncodedCycle& cycle) {
    cycle.images_at = images_at_;
    cycle.images_size = images_size_;
    cycle.frames = std::move(frames_);
  }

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
    end_record<S>();
  }

  // The parts of a record for writers that take the values from elsewhere:
  // the map header, then each field in declared order, through field() or
  // default_field(), then the end.
  template <Record S>
  void begin_record() {
    if constexpr (std::is_same_v<S, ImageData>) {
      if (in_image_list_) frames_.emplace_back().at = position();
    }
    map_header(kFieldCount<S>);
  }
  template <Record S>
  void end_record() {
    if constexpr (std::is_same_v<S, ImageData>) {
      if (in_image_list_) frames_.back().size = position() - frames_.back().at;
    }
  }
  // The field's key, then its value through write(), which returns false to
  // give up; notes where the record's image list lies, and of each frame in
  // it the camera and the time, read back from what was just written.
  template <class F, class Write>
  bool field(const F& field, Write&& write) {
    value(field.name);
    const std::size_t at = position();
    if constexpr (std::is_same_v<typename F::Type, std::vector<ImageData>>) {
      in_image_list_ = true;
      const bool written = write();
      in_image_list_ = false;
      images_at_ = at;
      images_size_ = position() - at;
      return written;
    } else if constexpr (std::is_same_v<typename F::Struct, ImageData>) {
      if (!write()) return false;
      if (!in_image_list_) return true;
      // A frame's one string is its camera, its one double its time.
      if constexpr (std::is_same_v<typename F::Type, std::string>) {
        frames_.back().camera_name = written_string(at);
      } else if constexpr (std::is_same_v<typename F::Type, double>) {
        frames_.back().timestamp = written_double(at);
      }
      return true;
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

  void map_header(std::size_t n) { header(detail::length(n), 0x80, 0xde); }
  void array_header(std::size_t n) { header(detail::length(n), 0x90, 0xdc); }
  void bin_header(std::size_t n) {
    const std::uint32_t l = detail::length(n);
    if (l < 256) {
      std::uint8_t* at = sink_.take(2);
      at[0] = 0xc4;
      at[1] = static_cast<std::uint8_t>(l);
    } else {
      sized(l, 0xc5, 0xc6);
    }
  }
  void byte(std::uint8_t b) { *sink_.take(1) = b; }
  // Room for n bytes that the caller fills, valid until the next write.
  std::uint8_t* room(std::size_t n) { return sink_.take(n); }
  void nil() { byte(0xc0); }
  // Bytes already encoded elsewhere, as they are.
  void raw(ByteView bytes) { sink_.write(bytes.data(), bytes.size()); }

  // The header and the UTF-8 in one step.
  void value(std::string_view s) {
    const std::uint32_t l = detail::length(s.size());
    std::uint8_t* at;
    if (l < 32) {
      at = sink_.take(1 + l);
      *at++ = static_cast<std::uint8_t>(0xa0 | l);
    } else if (l < 256) {
      at = sink_.take(2 + l);
      *at++ = 0xd9;
      *at++ = static_cast<std::uint8_t>(l);
    } else {
      sized(l, 0xda, 0xdb);
      at = sink_.take(l);
    }
    if (l != 0) std::memcpy(at, s.data(), l);
  }
  void value(const std::string& s) { value(std::string_view(s)); }
  void value(bool b) { byte(b ? 0xc3 : 0xc2); }
  // Integers from 0 up take the unsigned forms, negative ones the shortest
  // signed form.
  void value(std::uint64_t u) {
    if (u < 128) {
      byte(static_cast<std::uint8_t>(u));
    } else if (u < 256) {
      std::uint8_t* at = sink_.take(2);
      at[0] = 0xcc;
      at[1] = static_cast<std::uint8_t>(u);
    } else if (u < 65536) {
      tagged<2>(0xcd, u);
    } else if (u <= std::numeric_limits<std::uint32_t>::max()) {
      tagged<4>(0xce, u);
    } else {
      tagged<8>(0xcf, u);
    }
  }
  void value(std::uint32_t u) { value(std::uint64_t{u}); }
  void value(std::int64_t i) {
    if (i >= 0) {
      value(static_cast<std::uint64_t>(i));
    } else if (i >= -32) {
      byte(static_cast<std::uint8_t>(i));
    } else if (i >= -128) {
      tagged<1>(0xd0, static_cast<std::uint64_t>(i));
    } else if (i >= -32768) {
      tagged<2>(0xd1, static_cast<std::uint64_t>(i));
    } else if (i >= std::numeric_limits<std::int32_t>::min()) {
      tagged<4>(0xd2, static_cast<std::uint64_t>(i));
    } else {
      tagged<8>(0xd3, static_cast<std::uint64_t>(i));
    }
  }
  // Always float 64, integral or not (a packer would make integers of
  // integral doubles).
  void value(double d) { tagged<8>(0xcb, std::bit_cast<std::uint64_t>(d)); }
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

  // The text of the string written at `at` (whatever header form it took).
  std::string_view written_string(std::size_t at) const {
    const std::uint8_t* p = sink_.data() + at;
    std::size_t size = 0;
    std::size_t header = 1;
    if ((p[0] & 0xe0) == 0xa0) {
      size = p[0] & 0x1f;
    } else {
      header = p[0] == 0xd9 ? 2 : p[0] == 0xda ? 3 : 5;
      for (std::size_t i = 1; i < header; ++i) size = size << 8 | p[i];
    }
    return {reinterpret_cast<const char*>(p + header), size};
  }
  // The double written at `at` (always float 64).
  double written_double(std::size_t at) const {
    const std::uint8_t* p = sink_.data() + at + 1;
    std::uint64_t bits = 0;
    for (std::size_t i = 0; i < 8; ++i) bits = bits << 8 | p[i];
    return std::bit_cast<double>(bits);
  }

  // A tag and the big-endian low n bytes of v.
  template <std::size_t n>
  void tagged(std::uint8_t tag, std::uint64_t v) {
    std::uint8_t* at = sink_.take(1 + n);
    at[0] = tag;
    detail::store_big_endian<n>(at + 1, v);
  }
  // A length as 16 or 32 bits after its tag.
  void sized(std::uint32_t l, std::uint8_t tag16, std::uint8_t tag32) {
    if (l < 65536) {
      tagged<2>(tag16, l);
    } else {
      tagged<4>(tag32, l);
    }
  }
  // A map or array header: the fix form below 16 entries.
  void header(std::uint32_t n, std::uint8_t fix, std::uint8_t tag16) {
    if (n < 16) {
      byte(static_cast<std::uint8_t>(fix | n));
    } else {
      sized(n, tag16, static_cast<std::uint8_t>(tag16 + 1));
    }
  }

  detail::Sink sink_;
  std::size_t images_at_ = 0;  // the last image list written, as EncodedCycle notes it
  std::size_t images_size_ = 0;
  std::vector<OwnFrame> frames_;
  bool in_image_list_ = false;  // writing the image list of a record
};

}  // namespace kiv::cycle_record
