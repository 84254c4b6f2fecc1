#include "kiv/mcap/crc32.h"

#include <array>
#include <cstddef>

#include "crc32_paths.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace kiv::mcap {
namespace crc_detail {
namespace {

// The generator P without its x^32 term, bit-reversed: bit i is the
// coefficient of x^(31-i). The register holds its remainders in that order.
constexpr std::uint32_t kPoly = 0xEDB88320u;

// The register times x, mod P.
constexpr std::uint32_t times_x(std::uint32_t r) { return (r & 1) ? (r >> 1) ^ kPoly : r >> 1; }

// Slicing-by-8 tables: table[k][b] is the CRC of byte b followed by k zero bytes.
constexpr auto kTables = [] {
  std::array<std::array<std::uint32_t, 256>, 8> t{};
  for (std::uint32_t b = 0; b < 256; ++b) {
    std::uint32_t c = b;
    for (int i = 0; i < 8; ++i) c = times_x(c);
    t[0][b] = c;
  }
  for (std::size_t k = 1; k < 8; ++k)
    for (std::size_t b = 0; b < 256; ++b) t[k][b] = (t[k - 1][b] >> 8) ^ t[0][t[k - 1][b] & 0xFF];
  return t;
}();

std::uint32_t load_le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}

}  // namespace

std::uint32_t table_update(ByteView data, std::uint32_t reg) noexcept {
  const auto& t = kTables;
  std::uint32_t c = reg;
  const std::uint8_t* p = data.data();
  std::size_t n = data.size();
  while (n >= 8) {
    std::uint32_t a = load_le32(p) ^ c;
    std::uint32_t b = load_le32(p + 4);
    c = t[7][a & 0xFF] ^ t[6][(a >> 8) & 0xFF] ^ t[5][(a >> 16) & 0xFF] ^ t[4][a >> 24] ^
        t[3][b & 0xFF] ^ t[2][(b >> 8) & 0xFF] ^ t[1][(b >> 16) & 0xFF] ^ t[0][b >> 24];
    p += 8;
    n -= 8;
  }
  while (n-- > 0) c = t[0][(c ^ *p++) & 0xFF] ^ (c >> 8);
  return c;
}

#if defined(__x86_64__)
namespace {

// Data loaded little-endian into 128 bits is reflected like the register:
// bit m is the coefficient of x^(127-m) of that block. The constants below
// are polynomials of degree <= 32 with the coefficient of x^d at bit 32-d;
// the carry-less product of 64 bits of data with one is then the product
// polynomial with bit m at x^(95-m).

constexpr std::uint64_t reverse_bits(std::uint64_t v, int width) {
  std::uint64_t r = 0;
  for (int i = 0; i < width; ++i) r |= ((v >> i) & 1) << (width - 1 - i);
  return r;
}

// x^n mod P as a constant.
constexpr std::uint64_t x_pow_mod(unsigned n) {
  std::uint32_t r = 0x80000000u;  // x^0
  while (n-- > 0) r = times_x(r);
  return std::uint64_t{r} << 1;
}

// x^64 divided by P, by long division with bit d at x^d.
struct Division {
  std::uint64_t quotient;
  std::uint64_t remainder;
};
constexpr Division divide_x64() {
  constexpr std::uint64_t p = std::uint64_t{1} << 32 | reverse_bits(kPoly, 32);
  // The first step (x^32 into the quotient) leaves x^64 + x^32 * P, which
  // fits in 64 bits; the rest is the usual shift-and-subtract.
  Division d{std::uint64_t{1} << 32, (p ^ std::uint64_t{1} << 32) << 32};
  for (int bit = 63; bit >= 32; --bit) {
    if ((d.remainder >> bit) & 1) {
      d.quotient |= std::uint64_t{1} << (bit - 32);
      d.remainder ^= p << (bit - 32);
    }
  }
  return d;
}
constexpr Division kX64ByP = divide_x64();

// Barrett reduction needs floor(x^64 / P) and P itself.
constexpr std::uint64_t kMu = reverse_bits(kX64ByP.quotient, 33);
constexpr std::uint64_t kP = std::uint64_t{kPoly} << 1 | 1;

// The division's remainder and repeated multiplication by x must agree, and
// x^32 mod P is P without its top term.
static_assert(kX64ByP.remainder < std::uint64_t{1} << 32);
static_assert(reverse_bits(kX64ByP.remainder, 32) << 1 == x_pow_mod(64));
static_assert(x_pow_mod(32) == kP - 1);

// Folding a 128-bit block onto the one D bits further on: its first 64 bits
// stand for x^64 times their value, so they are multiplied by x^(D+64), its
// last 64 by x^D; both constants are x^32 less, because reading a product
// (bit m at x^(95-m)) as a block (bit m at x^(127-m)) multiplies it by x^32.
constexpr std::uint64_t kFold512First = x_pow_mod(512 + 32);
constexpr std::uint64_t kFold512Last = x_pow_mod(512 - 32);
constexpr std::uint64_t kFold128First = x_pow_mod(128 + 32);
constexpr std::uint64_t kFold128Last = x_pow_mod(128 - 32);
constexpr std::uint64_t kX96 = x_pow_mod(96);
constexpr std::uint64_t kX64 = x_pow_mod(64);

__attribute__((target("pclmul"))) __m128i constant_pair(std::uint64_t first, std::uint64_t last) {
  return _mm_set_epi64x(static_cast<long long>(last), static_cast<long long>(first));
}

__attribute__((target("pclmul"))) __m128i fold(__m128i x, __m128i k) {
  return _mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11));
}

__attribute__((target("pclmul"))) __m128i load(const std::uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// The register after the 128 bits of x: x * x^32 mod P.
__attribute__((target("pclmul"))) std::uint32_t reduce(__m128i x) {
  const __m128i low32 = _mm_set_epi32(0, 0, 0, -1);
  const __m128i k = constant_pair(kX96, kX64);
  // 128 -> 96 bits (bit m at x^(95-m)): the first 64 times x^96, plus the
  // last 64 times x^32.
  const __m128i y = _mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_srli_si128(x, 8));
  // 96 -> 64 bits (bit m at x^(63-m)): the first 32 times x^64, plus the rest.
  const __m128i z = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(y, low32), k, 0x10),
                                  _mm_srli_si128(y, 4));
  // Barrett: with z = a*x^32 + b, q = floor(a * mu / x^32) is floor(z / P)
  // and z mod P = b + (q * P mod x^32). q lands in the first 32 bits of its
  // product, the remainder in the second 32 bits of z.
  const __m128i b = constant_pair(kMu, kP);
  const __m128i q = _mm_clmulepi64_si128(_mm_and_si128(z, low32), b, 0x00);
  const __m128i r = _mm_xor_si128(z, _mm_clmulepi64_si128(_mm_and_si128(q, low32), b, 0x10));
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(_mm_cvtsi128_si64(r)) >> 32);
}

}  // namespace

bool folding_available() noexcept { return __builtin_cpu_supports("pclmul"); }

__attribute__((target("pclmul"))) std::uint32_t folding_update(ByteView data,
                                                                std::uint32_t reg) noexcept {
  const std::uint8_t* p = data.data();
  std::size_t n = data.size();
  if (n < 16) return table_update(data, reg);
  const __m128i by128 = constant_pair(kFold128First, kFold128Last);
  // Adding the register into the first 32 bits of data is what carrying it
  // through the tables would do.
  __m128i x = _mm_xor_si128(load(p), _mm_cvtsi32_si128(static_cast<int>(reg)));
  p += 16;
  n -= 16;
  if (n >= 48) {
    // Four blocks at a time, folded 512 bits, so that the multiplies of the
    // four chains overlap.
    const __m128i by512 = constant_pair(kFold512First, kFold512Last);
    __m128i x1 = load(p);
    __m128i x2 = load(p + 16);
    __m128i x3 = load(p + 32);
    p += 48;
    n -= 48;
    for (; n >= 64; p += 64, n -= 64) {
      x = _mm_xor_si128(fold(x, by512), load(p));
      x1 = _mm_xor_si128(fold(x1, by512), load(p + 16));
      x2 = _mm_xor_si128(fold(x2, by512), load(p + 32));
      x3 = _mm_xor_si128(fold(x3, by512), load(p + 48));
    }
    x = _mm_xor_si128(fold(x, by128), x1);
    x = _mm_xor_si128(fold(x, by128), x2);
    x = _mm_xor_si128(fold(x, by128), x3);
  }
  for (; n >= 16; p += 16, n -= 16) x = _mm_xor_si128(fold(x, by128), load(p));
  return table_update({p, n}, reduce(x));
}

#endif  // __x86_64__

}  // namespace crc_detail

std::uint32_t crc32(ByteView data, std::uint32_t crc) noexcept {
#if defined(__x86_64__)
  // Below this the folding's set-up and reduction cost more than the tables.
  constexpr std::size_t kFoldFrom = 64;
  if (data.size() >= kFoldFrom) {
    static const bool fast = crc_detail::folding_available();
    if (fast) return ~crc_detail::folding_update(data, ~crc);
  }
#endif
  return ~crc_detail::table_update(data, ~crc);
}

}  // namespace kiv::mcap
