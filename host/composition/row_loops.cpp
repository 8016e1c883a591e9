#include "row_loops.h"

#include <immintrin.h>

#include <cstring>

namespace zel::host::rows {

namespace {

inline uint32_t widen_565(uint32_t value) {
  const uint32_t r = value >> 11, g = (value >> 5) & 0x3F, b = value & 0x1F;
  return (r << 3 | r >> 2) | (g << 2 | g >> 4) << 8 | (b << 3 | b >> 2) << 16 | 0xFF000000u;
}

inline void rgb565_scalar(const uint8_t* source, uint32_t, uint8_t* target, int32_t count) {
  for (int32_t x = 0; x < count; ++x) {
    const uint32_t pixel = widen_565(source[2 * x] | uint32_t{source[2 * x + 1]} << 8);
    std::memcpy(target + 4 * x, &pixel, 4);
  }
}

inline void rgb888_scalar(const uint8_t* source, uint32_t, uint8_t* target, int32_t count) {
  for (int32_t x = 0; x < count; ++x) {
    const uint8_t* p = source + 3 * x;
    const uint32_t pixel = p[0] | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | 0xFF000000u;
    std::memcpy(target + 4 * x, &pixel, 4);
  }
}

// The channel arithmetic of widen_565, on 32-bit lanes.
inline __attribute__((always_inline)) __m128i widen_565_sse2(__m128i value) {
  const __m128i r = _mm_srli_epi32(value, 11);
  const __m128i g = _mm_and_si128(_mm_srli_epi32(value, 5), _mm_set1_epi32(0x3F));
  const __m128i b = _mm_and_si128(value, _mm_set1_epi32(0x1F));
  const __m128i r8 = _mm_or_si128(_mm_slli_epi32(r, 3), _mm_srli_epi32(r, 2));
  const __m128i g8 = _mm_or_si128(_mm_slli_epi32(g, 2), _mm_srli_epi32(g, 4));
  const __m128i b8 = _mm_or_si128(_mm_slli_epi32(b, 3), _mm_srli_epi32(b, 2));
  return _mm_or_si128(_mm_or_si128(r8, _mm_slli_epi32(g8, 8)),
                      _mm_or_si128(_mm_slli_epi32(b8, 16), _mm_set1_epi32(int(0xFF000000u))));
}

inline void rgb565_sse2(const uint8_t* source, uint32_t, uint8_t* target, int32_t count) {
  int32_t x = 0;
  const __m128i zero = _mm_setzero_si128();
  for (; x + 8 <= count; x += 8) {
    const __m128i packed = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + 2 * x));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(target + 4 * x),
                     widen_565_sse2(_mm_unpacklo_epi16(packed, zero)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(target + 4 * x + 16),
                     widen_565_sse2(_mm_unpackhi_epi16(packed, zero)));
  }
  rgb565_scalar(source + 2 * x, 0, target + 4 * x, count - x);
}

// Sixteen pixels at a time in 16-bit lanes: each channel widened where it
// lies, then red and green paired, blue and alpha paired, and the pairs
// interleaved into 32-bit pixels. A channel's top bits repeated below it
// is the channel times 33/4 (five bits) or 65/16 (six), which a high
// multiply gives without the shifts (vector shifts issue on one port only
// on some processors, the block's bottleneck).
__attribute__((target("avx2"))) inline void rgb565_block_avx2(const uint8_t* source,
                                                                uint8_t* target) {
  const __m256i red_mask = _mm256_set1_epi16(int16_t(0xF800)), green_mask = _mm256_set1_epi16(0x07E0);
  const __m256i five_bits = _mm256_set1_epi16(264), six_bits = _mm256_set1_epi16(8320);
  const __m256i alpha = _mm256_set1_epi16(int16_t(0xFF00));
  const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(source));
  const __m256i r = _mm256_mulhi_epu16(_mm256_and_si256(v, red_mask), five_bits);
  const __m256i g = _mm256_mulhi_epu16(_mm256_and_si256(v, green_mask), six_bits);
  const __m256i b = _mm256_mulhi_epu16(_mm256_slli_epi16(v, 11), five_bits);
  const __m256i red_green = _mm256_or_si256(r, _mm256_slli_epi16(g, 8));
  const __m256i blue_alpha = _mm256_or_si256(b, alpha);
  const __m256i low = _mm256_unpacklo_epi16(red_green, blue_alpha);   // pixels 0-3, 8-11
  const __m256i high = _mm256_unpackhi_epi16(red_green, blue_alpha);  // pixels 4-7, 12-15
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(target), _mm256_permute2x128_si256(low, high, 0x20));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(target + 32),
                      _mm256_permute2x128_si256(low, high, 0x31));
}

// Sixteen pixels at a time in 16-bit lanes: each channel widened where it
// lies, then red and green paired, blue and alpha paired, and the pairs
// interleaved into 32-bit pixels. The last sixteen overlap the ones before
// rather than leave a tail to other code: widening a pixel twice writes the
// same bytes, and SSE code after AVX code in the same call is slow on some
// processors.
__attribute__((target("avx2"), always_inline)) inline void rgb565_avx2(const uint8_t* source, uint32_t,
                                                                      uint8_t* target, int32_t count) {
  if (count < 16) {
    for (int32_t x = 0; x < count; ++x) {
      const uint32_t pixel = widen_565(source[2 * x] | uint32_t{source[2 * x + 1]} << 8);
      std::memcpy(target + 4 * x, &pixel, 4);
    }
    return;
  }
  int32_t x = 0;
  for (; x + 16 <= count; x += 16) rgb565_block_avx2(source + 2 * x, target + 4 * x);
  if (x < count) rgb565_block_avx2(source + 2 * (count - 16), target + 4 * (count - 16));
}

// Four pixels of three bytes into four of four, the fourth byte from the
// alpha constant.
__attribute__((target("avx2"), always_inline)) inline void rgb888_avx2(const uint8_t* source, uint32_t,
                                                                      uint8_t* target, int32_t count) {
  const __m256i spread = _mm256_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1,
                                          0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1);
  const __m256i alpha = _mm256_set1_epi32(int(0xFF000000u));
  int32_t x = 0;
  // Each half reads 16 bytes for the 12 it uses: stop while the row still
  // has them, so no read leaves it.
  for (; x + 10 <= count; x += 8) {
    const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + 3 * x));
    const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + 3 * x + 12));
    const __m256i both = _mm256_inserti128_si256(_mm256_castsi128_si256(low), high, 1);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(target + 4 * x),
                        _mm256_or_si256(_mm256_shuffle_epi8(both, spread), alpha));
  }
  if (x == count) return;
  if (count < 8) return rgb888_scalar(source + 3 * x, 0, target + 4 * x, count - x);
  // The last eight again, overlapping those before (widening twice writes
  // the same bytes): the upper half read from the row's last 16 bytes, its
  // pixels 4 bytes in.
  const __m256i spread_last = _mm256_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1,
                                               4, 5, 6, -1, 7, 8, 9, -1, 10, 11, 12, -1, 13, 14, 15, -1);
  const int32_t last = count - 8;
  if (x < last) rgb888_scalar(source + 3 * x, 0, target + 4 * x, last - x);
  const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + 3 * last));
  const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + 3 * count - 16));
  const __m256i both = _mm256_inserti128_si256(_mm256_castsi128_si256(low), high, 1);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(target + 4 * last),
                      _mm256_or_si256(_mm256_shuffle_epi8(both, spread_last), alpha));
}

__attribute__((target("ssse3"), always_inline)) inline void rgb888_ssse3(const uint8_t* source, uint32_t,
                                                                        uint8_t* target, int32_t count) {
  const __m128i spread = _mm_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1);
  const __m128i alpha = _mm_set1_epi32(int(0xFF000000u));
  int32_t x = 0;
  for (; x + 6 <= count; x += 4) {
    const __m128i four = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + 3 * x));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(target + 4 * x),
                     _mm_or_si128(_mm_shuffle_epi8(four, spread), alpha));
  }
  rgb888_scalar(source + 3 * x, 0, target + 4 * x, count - x);
}

inline uint32_t multiply_channel(uint32_t a, uint32_t b) {
  const uint32_t t = a * b + 0x80;
  return ((t >> 8) + t) >> 8;
}

// One pixel of OVER, the channels saturated as pixman saturates them.
inline void over_pixel(const uint8_t* source, const uint8_t* under, uint8_t* target) {
  const uint32_t inverse = 255 - source[3];
  for (int c = 0; c < 4; ++c) {
    const uint32_t sum = source[c] + multiply_channel(under[c], inverse);
    target[c] = uint8_t(sum > 255 ? 255 : sum);
  }
}

template <bool kOverColor>
inline void over_scalar(const uint8_t* source, uint32_t color, uint8_t* target, int32_t count) {
  uint8_t under[4];
  std::memcpy(under, &color, 4);
  for (int32_t x = 0; x < count; ++x)
    over_pixel(source + 4 * x, kOverColor ? under : target + 4 * x, target + 4 * x);
}

// Eight premultiplied pixels `s` OVER `d` in 16-bit lanes, rounded as pixman
// rounds.
__attribute__((target("avx2"), always_inline)) inline __m256i over_block_avx2(__m256i s, __m256i d) {
  const __m256i alpha_low = _mm256_setr_epi8(3, -1, 3, -1, 3, -1, 3, -1, 7, -1, 7, -1, 7, -1, 7, -1,
                                             3, -1, 3, -1, 3, -1, 3, -1, 7, -1, 7, -1, 7, -1, 7, -1);
  const __m256i alpha_high = _mm256_setr_epi8(11, -1, 11, -1, 11, -1, 11, -1, 15, -1, 15, -1, 15, -1, 15, -1,
                                              11, -1, 11, -1, 11, -1, 11, -1, 15, -1, 15, -1, 15, -1, 15, -1);
  const __m256i full = _mm256_set1_epi16(255), half = _mm256_set1_epi16(0x80);
  const __m256i zero = _mm256_setzero_si256();
  const __m256i inverse_low = _mm256_sub_epi16(full, _mm256_shuffle_epi8(s, alpha_low));
  const __m256i inverse_high = _mm256_sub_epi16(full, _mm256_shuffle_epi8(s, alpha_high));
  __m256i low = _mm256_add_epi16(_mm256_mullo_epi16(_mm256_unpacklo_epi8(d, zero), inverse_low), half);
  __m256i high = _mm256_add_epi16(_mm256_mullo_epi16(_mm256_unpackhi_epi8(d, zero), inverse_high), half);
  low = _mm256_srli_epi16(_mm256_add_epi16(low, _mm256_srli_epi16(low, 8)), 8);
  high = _mm256_srli_epi16(_mm256_add_epi16(high, _mm256_srli_epi16(high, 8)), 8);
  return _mm256_adds_epu8(s, _mm256_packus_epi16(low, high));
}

// Eight pixels at a time: wholly opaque ones are copied, wholly empty ones
// leave what is below; the others are blended in 16-bit lanes.
template <bool kOverColor>
__attribute__((target("avx2"), always_inline)) inline void over_avx2(const uint8_t* source,
                                                                     uint32_t color, uint8_t* target,
                                                                     int32_t count) {
  const __m256i alpha_mask = _mm256_set1_epi32(int(0xFF000000u));
  const __m256i colour = _mm256_set1_epi32(int(color));
  // A row of eight or more ends with its last eight again, overlapping those
  // before (masked loads and stores are slow on some processors): blended
  // over what lay there before the row was touched, they come out as the
  // loop wrote them.
  const bool overlap_last = count >= 8 && count % 8 != 0;
  uint8_t* const last = overlap_last ? target + 4 * (count - 8) : target;
  const __m256i last_under =
      kOverColor || !overlap_last ? colour : _mm256_loadu_si256(reinterpret_cast<const __m256i*>(last));
  int32_t x = 0;
  for (; x + 8 <= count; x += 8) {
    __m256i* at = reinterpret_cast<__m256i*>(target + 4 * x);
    const __m256i s = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(source + 4 * x));
    const __m256i alphas = _mm256_and_si256(s, alpha_mask);
    if (_mm256_movemask_epi8(_mm256_cmpeq_epi32(alphas, alpha_mask)) == -1) {
      _mm256_storeu_si256(at, s);
      continue;
    }
    const __m256i d = kOverColor ? colour : _mm256_loadu_si256(at);
    if (_mm256_testz_si256(s, s)) {
      if (kOverColor) _mm256_storeu_si256(at, d);
      continue;
    }
    _mm256_storeu_si256(at, over_block_avx2(s, d));
  }
  if (x == count) return;
  if (overlap_last) {
    const __m256i s = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(source + 4 * (count - 8)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(last), over_block_avx2(s, last_under));
    return;
  }
  // Fewer than eight through masked loads and stores, in the same instructions.
  const __m256i lanes = _mm256_cmpgt_epi32(_mm256_set1_epi32(count - x),
                                           _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
  int* at = reinterpret_cast<int*>(target + 4 * x);
  const __m256i s = _mm256_maskload_epi32(reinterpret_cast<const int*>(source + 4 * x), lanes);
  const __m256i d = kOverColor ? colour : _mm256_maskload_epi32(at, lanes);
  _mm256_maskstore_epi32(at, lanes, over_block_avx2(s, d));
}

inline void copy_row(const uint8_t* source, uint32_t, uint8_t* target, int32_t count) {
  std::memcpy(target, source, size_t(count) * 4);
}

// One row's loop, and the same over every row of a box, built for the
// instruction set the row's loop is: one call per box, not per row.
using RowLoop = void (*)(const uint8_t*, uint32_t, uint8_t*, int32_t);
using BoxLoop = void (*)(const Rows&);

template <RowLoop kRow>
void box_plain(const Rows& rows) {
  for (int32_t y = 0; y < rows.height; ++y)
    kRow(rows.source + size_t(y) * rows.source_stride, rows.color,
         rows.target + size_t(y) * rows.target_stride, rows.width);
}
template <RowLoop kRow>
__attribute__((target("ssse3"))) void box_ssse3(const Rows& rows) {
  for (int32_t y = 0; y < rows.height; ++y)
    kRow(rows.source + size_t(y) * rows.source_stride, rows.color,
         rows.target + size_t(y) * rows.target_stride, rows.width);
}
// With AVX2, the rows a few ahead are fetched while this one is done: a
// box is often narrow and tall (a bar's columns), its rows kilobytes apart,
// and the hardware's own prefetch does not follow that far ahead.
constexpr int32_t kRowsAhead = 4;

template <RowLoop kRow, size_t kSourceBytes>
__attribute__((target("avx2,prfchw"))) void box_avx2(const Rows& rows) {
  const size_t source_bytes = size_t(rows.width) * kSourceBytes, target_bytes = size_t(rows.width) * 4;
  for (int32_t y = 0; y < rows.height; ++y) {
    if (y + kRowsAhead < rows.height) {
      const char* source = reinterpret_cast<const char*>(rows.source + size_t(y + kRowsAhead) * rows.source_stride);
      char* target = reinterpret_cast<char*>(rows.target + size_t(y + kRowsAhead) * rows.target_stride);
      for (size_t b = 0; b < source_bytes; b += 64) _mm_prefetch(source + b, _MM_HINT_T0);
      _mm_prefetch(source + source_bytes - 1, _MM_HINT_T0);
      // For writing (prefetchw under this function's target); the builtin, as
      // clang declares the intrinsic only where the whole file is built for it.
      for (size_t b = 0; b < target_bytes; b += 64) __builtin_prefetch(target + b, 1);
      __builtin_prefetch(target + target_bytes - 1, 1);
    }
    kRow(rows.source + size_t(y) * rows.source_stride, rows.color,
         rows.target + size_t(y) * rows.target_stride, rows.width);
  }
}

struct Loops {
  BoxLoop copy, rgb565, rgb888, over, over_color;
};

const Loops& loops() {
  static const Loops chosen = [] {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2"))
      return Loops{box_avx2<copy_row, 4>, box_avx2<rgb565_avx2, 2>, box_avx2<rgb888_avx2, 3>,
                   box_avx2<over_avx2<false>, 4>, box_avx2<over_avx2<true>, 4>};
    if (__builtin_cpu_supports("ssse3"))
      return Loops{box_plain<copy_row>, box_plain<rgb565_sse2>, box_ssse3<rgb888_ssse3>, box_plain<over_scalar<false>>,
                   box_plain<over_scalar<true>>};
    return Loops{box_plain<copy_row>, box_plain<rgb565_sse2>, box_plain<rgb888_scalar>, box_plain<over_scalar<false>>,
                 box_plain<over_scalar<true>>};
  }();
  return chosen;
}

}  // namespace

void copy_rgbx(const Rows& rows) { loops().copy(rows); }
void rgb565_to_rgbx(const Rows& rows) { loops().rgb565(rows); }
void rgb888_to_rgbx(const Rows& rows) { loops().rgb888(rows); }
void over_rgbx(const Rows& rows) { loops().over(rows); }
void over_color(const Rows& rows) { loops().over_color(rows); }

void rgb565_to_rgbx(const uint8_t* source, uint8_t* target, int32_t count) {
  rgb565_to_rgbx({source, 0, target, 0, count, 1, 0});
}
void rgb888_to_rgbx(const uint8_t* source, uint8_t* target, int32_t count) {
  rgb888_to_rgbx({source, 0, target, 0, count, 1, 0});
}

void premultiply_rgba(const uint8_t* source, uint8_t* target, int32_t count) {
  for (int32_t x = 0; x < count; ++x, source += 4, target += 4) {
    const uint32_t alpha = source[3];
    target[0] = uint8_t(multiply_channel(source[0], alpha));
    target[1] = uint8_t(multiply_channel(source[1], alpha));
    target[2] = uint8_t(multiply_channel(source[2], alpha));
    target[3] = uint8_t(alpha);
  }
}

void fill_rgbx(uint8_t* target, uint32_t rgbx, int32_t count) {
  const __m128i four = _mm_set1_epi32(int(rgbx));
  int32_t x = 0;
  for (; x + 4 <= count; x += 4) _mm_storeu_si128(reinterpret_cast<__m128i*>(target + 4 * x), four);
  for (; x < count; ++x) std::memcpy(target + 4 * x, &rgbx, 4);
}

}  // namespace zel::host::rows
