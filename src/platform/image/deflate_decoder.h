// A decoder of raw deflate streams (stored, fixed and dynamic Huffman blocks) into a buffer of
// known size, for the compressed grains and clusters of virtual disks. It decodes a whole
// chunk in one call, and copies repeated strings a word or a run at a time rather than a byte
// at a time (a compressed disk's chunks are mostly long runs). Damage of any kind (a code
// that is not assigned, a distance before the start, a table that over-subscribes, input that
// ends too early) stops it; what it produced before that stays right.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kestan::image {

enum class InflateEnd {
  Ended,    // the stream's last block ended
  Full,     // the output is full; the stream may hold more
  Damaged,  // the stream is damaged or cut short past what was produced
};

struct InflateResult {
  std::size_t produced = 0;  // bytes at the start of out that the stream holds
  InflateEnd end = InflateEnd::Damaged;
};

// Decodes the raw deflate stream in[0, inSize) into out[0, capacity). Never reads outside in
// nor writes outside out.
InflateResult inflateRaw(const std::uint8_t* in, std::size_t inSize, std::uint8_t* out,
                         std::size_t capacity);

}  // namespace kestan::image
