// The fast readers' document parser, the walk's kept stack, and the looks
// for numbers the exact reader refuses.

#include "kiv/common/json_document.h"

#include <cstring>


namespace kiv::json {
namespace {

// Texts up to this size are read by a parser kept per thread; its buffers grow
// to the largest such text, so larger ones get a parser of their own.
constexpr std::size_t kKeptParserLimit = 1 << 20;

// Deeper documents are refused by the parser itself and so go to the exact
// reader; the walks' own limits are checked as they go.
constexpr std::size_t kParserDepth = 256;

// 0x80 in each byte of x that is zero, nothing elsewhere.
constexpr std::uint64_t zero_bytes(std::uint64_t x) {
  constexpr std::uint64_t kLow7 = 0x7F7F7F7F7F7F7F7Full;
  return ~(((x & kLow7) + kLow7) | x | kLow7);
}

// Whether "0e" or "0E" starts at one of the 8 bytes from p.
bool zero_then_e(const char* p) {
  std::uint64_t here, next;
  std::memcpy(&here, p, 8);
  std::memcpy(&next, p + 1, 8);
  return (zero_bytes(here ^ 0x3030303030303030ull) &
          zero_bytes((next | 0x2020202020202020ull) ^ 0x6565656565656565ull)) != 0;
}

// Whether the exponent starting after the 'e' at text[at] is positive and
// has three digits or more past its leading zeros.
bool large_exponent(std::string_view text, std::size_t at) {
  std::size_t k = at + 1;
  if (k < text.size() && text[k] == '+') ++k;
  while (k < text.size() && text[k] == '0') ++k;
  std::size_t digits = 0;
  while (k + digits < text.size() && text[k + digits] >= '0' && text[k + digits] <= '9') ++digits;
  return digits >= 3;
}

}  // namespace

Document::Document(std::string_view text) {
  // The parser's size limit is far beyond anything sent here.
  if (text.size() > UINT32_MAX / 2) return;
  dom::parser* parser = nullptr;
  if (text.size() > kKeptParserLimit) {
    own_ = std::make_unique<dom::parser>();
    if (own_->allocate(text.size(), kParserDepth)) return;
    parser = own_.get();
  } else {
    thread_local std::unique_ptr<dom::parser> kept;
    if (!kept) {
      auto made = std::make_unique<dom::parser>();
      if (made->allocate(kKeptParserLimit / 16, kParserDepth)) return;
      kept = std::move(made);
    }
    parser = kept.get();
  }
  dom::element root;
  if (parser->parse(text.data(), text.size()).get(root)) return;
  root_ = root;
}

DomWalk::DomWalk(unsigned max_depth) : max_depth_(max_depth) {}

namespace {

// Numbers the exact reader refuses ("number out of range") although a SIMD
// parser reads them fine: an integer part of more than 308 digits, and a
// positive exponent beyond 308 plus the count of fraction digits, which only
// gives a value in range when the digits are all zeros. A fast reader that
// accepts a text must first rule both out. The looks over-approximate (they
// see into strings too): a text they flag just goes to the exact reader.
bool long_digit_run(std::string_view text) {
  constexpr std::size_t kRun = 300;
  auto digit = [&](std::size_t i) { return text[i] >= '0' && text[i] <= '9'; };
  // Any run of kRun digits covers a multiple of kRun.
  for (std::size_t at = 0; at < text.size(); at += kRun) {
    if (!digit(at)) continue;
    std::size_t begin = at, end = at;
    while (begin > 0 && digit(begin - 1)) --begin;
    while (end < text.size() && digit(end)) ++end;
    if (end - begin >= kRun) return true;
  }
  return false;
}

bool zero_with_large_exponent(std::string_view text) {
  auto pair_at = [&](std::size_t i) {
    return text[i] == '0' && (text[i + 1] == 'e' || text[i + 1] == 'E') && large_exponent(text, i + 1);
  };
  // A zero's exponent follows a '0'; look for that pair 8 bytes at a time.
  std::size_t i = 0;
  for (; i + 9 <= text.size(); i += 8) {
    if (!zero_then_e(text.data() + i)) continue;
    for (std::size_t k = i; k < i + 8; ++k) {
      if (pair_at(k)) return true;
    }
  }
  for (; i + 1 < text.size(); ++i) {
    if (pair_at(i)) return true;
  }
  return false;
}

}  // namespace

bool vouched(std::string_view text, bool zero_seen) {
  return !long_digit_run(text) && !(zero_seen && zero_with_large_exponent(text));
}

}  // namespace kiv::json
