#include "platform/image/deflate_decoder.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <iterator>

namespace kestan::image {

namespace {

constexpr unsigned maxCodeBits = 15;
constexpr std::size_t litLenSymbols = 288;
constexpr std::size_t distSymbols = 32;
// Codes no longer than this are decoded by one look-up; longer ones bit by bit.
constexpr unsigned lookupBits = 10;
// The most a match writes, and the room the fast loop wants ahead of it in the input (the
// bits of one match: code, extra bits, distance code, distance extra bits; 48 at most).
constexpr std::size_t longestMatch = 258;
constexpr std::size_t fastInputRoom = 16;

constexpr std::uint16_t lengthBase[29] = {3,  4,  5,  6,   7,   8,   9,   10,  11, 13,
                                          15, 17, 19, 23,  27,  31,  35,  43,  51, 59,
                                          67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr std::uint8_t lengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                          2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr std::uint16_t distBase[30] = {
    1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
    193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr std::uint8_t distExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                        6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
// The order in which a dynamic block gives the code lengths of its code-length code.
constexpr std::uint8_t codeLengthOrder[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                              11, 4,  12, 3, 13, 2, 14, 1, 15};

// Each number below 1 << lookupBits with its lookupBits bits in reverse order.
constexpr auto reversedBits = [] {
  std::array<std::uint16_t, 1u << lookupBits> table{};
  for (unsigned n = 0; n < table.size(); ++n) {
    for (unsigned bit = 0; bit < lookupBits; ++bit) {
      if ((n >> bit) & 1u) table[n] |= static_cast<std::uint16_t>(1u << (lookupBits - 1 - bit));
    }
  }
  return table;
}();

// What a decoded code means, as a table entry holds it: its length in bits 0 to 3 (0: longer
// than the look-up, or not assigned), the extra bits that follow it in bits 4 to 7, its kind in
// bits 8 and 9, and its value (a literal byte, a length or distance base, a code length) from
// bit 16.
enum : std::uint32_t { literal = 0, length = 1, endOfBlock = 2, invalid = 3 };
constexpr std::uint32_t entryOf(std::uint32_t kind, std::uint32_t extra, std::uint32_t value) {
  return (value << 16) | (kind << 8) | (extra << 4);
}
constexpr std::uint32_t kindOf(std::uint32_t entry) {
  return (entry >> 8) & 3;
}
constexpr unsigned extraOf(std::uint32_t entry) {
  return (entry >> 4) & 15;
}
constexpr std::uint32_t valueOf(std::uint32_t entry) {
  return entry >> 16;
}
constexpr std::uint32_t invalidEntry = entryOf(invalid, 0, 0);

constexpr auto litLenMeaning = [] {
  std::array<std::uint32_t, litLenSymbols> table{};
  for (std::uint32_t s = 0; s < 256; ++s) table[s] = entryOf(literal, 0, s);
  table[256] = entryOf(endOfBlock, 0, 0);
  for (std::uint32_t s = 257; s < 286; ++s)
    table[s] = entryOf(length, lengthExtra[s - 257], lengthBase[s - 257]);
  table[286] = table[287] = invalidEntry;
  return table;
}();
constexpr auto distMeaning = [] {
  std::array<std::uint32_t, distSymbols> table{};
  for (std::uint32_t s = 0; s < 30; ++s) table[s] = entryOf(literal, distExtra[s], distBase[s]);
  table[30] = table[31] = invalidEntry;
  return table;
}();
constexpr auto codeLengthMeaning = [] {
  std::array<std::uint32_t, 19> table{};
  for (std::uint32_t s = 0; s < 19; ++s) table[s] = entryOf(literal, 0, s);
  return table;
}();

// The input as a stream of bits, the first bit of a byte its lowest. Past the input's end it
// reads zeros and counts them, so that a symbol that reached past the end is found damaged.
struct BitReader {
  const std::uint8_t* in;
  const std::uint8_t* end;
  std::uint64_t bits = 0;  // the next bits, the first lowest; only count of them are meant
  unsigned count = 0;
  unsigned padding = 0;  // bytes of zeros fed past the input's end

  // At least 56 bits held.
  void refill() {
    if (end - in >= 8) {
      refillFast();
      return;
    }
    while (count <= 56) {
      if (in < end) {
        bits |= std::uint64_t{*in++} << count;
      } else {
        ++padding;
      }
      count += 8;
    }
  }
  // As refill, where at least 8 bytes of input are left: a whole word read.
  void refillFast() {
    std::uint64_t word;
    std::memcpy(&word, in, 8);
    if constexpr (std::endian::native == std::endian::big) {
      word = 0;
      for (int i = 7; i >= 0; --i) word = (word << 8) | in[i];
    }
    bits |= word << count;
    in += (63 - count) >> 3;
    count |= 56;
  }
  std::uint32_t peek(unsigned n) const {
    return static_cast<std::uint32_t>(bits & ((std::uint64_t{1} << n) - 1));
  }
  void drop(unsigned n) {
    bits >>= n;
    count -= n;
  }
  std::uint32_t take(unsigned n) {
    const std::uint32_t value = peek(n);
    drop(n);
    return value;
  }
  // Whether some of the bits used so far were zeros past the input's end.
  bool overrun() const { return padding * 8 > count; }
};

// A canonical Huffman code: a table that decodes the codes up to lookupBits long in one look
// (an entry: the code's meaning with its length), and the counts and symbols in code order for
// the longer ones.
struct Huffman {
  std::uint32_t lookup[1u << lookupBits];
  std::uint16_t count[maxCodeBits + 1];
  std::uint16_t symbols[litLenSymbols];
  const std::uint32_t* meaning;  // of each symbol
  unsigned bits;                 // the look-up's width, at most lookupBits
  std::uint64_t mask;            // (1 << bits) - 1

  // From the code lengths of n symbols, whose meanings are meanings[0, n); false where they
  // over-subscribe the code, or leave it incomplete beyond the one case a stream may (a single
  // code of one bit).
  bool build(const std::uint8_t* lengths, std::size_t n, unsigned tableBits,
             const std::uint32_t* meanings) {
    bits = tableBits;
    mask = (std::uint64_t{1} << bits) - 1;
    meaning = meanings;
    // Counted four ways, so that runs of one length (most of a code's) do not wait on each
    // other's count.
    std::uint16_t counts[4][maxCodeBits + 1] = {};
    std::size_t s = 0;
    for (; s + 4 <= n; s += 4) {
      ++counts[0][lengths[s]];
      ++counts[1][lengths[s + 1]];
      ++counts[2][lengths[s + 2]];
      ++counts[3][lengths[s + 3]];
    }
    for (; s < n; ++s) ++counts[0][lengths[s]];
    for (unsigned len = 0; len <= maxCodeBits; ++len)
      count[len] = static_cast<std::uint16_t>(counts[0][len] + counts[1][len] + counts[2][len] +
                                              counts[3][len]);
    count[0] = 0;
    int left = 1;
    unsigned longest = 0;
    for (unsigned len = 1; len <= maxCodeBits; ++len) {
      left <<= 1;
      left -= count[len];
      if (left < 0) return false;
      if (count[len] != 0) longest = len;
    }
    if (left > 0 && longest > 1) return false;
    // The symbols in code order: by length, then by value.
    std::uint16_t offsets[maxCodeBits + 2];
    offsets[1] = 0;
    for (unsigned len = 1; len <= maxCodeBits; ++len) offsets[len + 1] = offsets[len] + count[len];
    for (s = 0; s < n; ++s) {
      if (lengths[s] != 0) symbols[offsets[lengths[s]]++] = static_cast<std::uint16_t>(s);
    }
    // The look-up, grown from two entries to its width: the codes of each length written once
    // each where their reversed bits put them in the look-up as wide as they are long, then
    // the look-up doubled (each shorter code's entries repeat with its period, which divides
    // the width). A code longer than the look-up leaves 0 (look further) at its first bits. An
    // incomplete code (a single one) leaves 0 where no code is, for codes not assigned.
    const std::size_t size = std::size_t{1} << bits;
    if (left != 0) std::fill(std::begin(lookup), std::begin(lookup) + size, 0);
    std::uint32_t code = 0;
    std::size_t at = 0;  // in symbols
    std::size_t width = 2;
    for (unsigned len = 1; len <= maxCodeBits; ++len) {
      if (len <= bits) {
        if (len > 1) {
          std::memcpy(lookup + width, lookup, width * sizeof lookup[0]);
          width *= 2;
        }
        for (std::size_t k = 0; k < count[len]; ++k, ++code, ++at) {
          lookup[reversedBits[code << (lookupBits - len)]] = meanings[symbols[at]] | len;
        }
      } else {
        for (std::size_t k = 0; k < count[len]; ++k, ++code, ++at) {
          lookup[reversedBits[(code >> (len - bits)) << (lookupBits - bits)]] = 0;
        }
      }
      code <<= 1;
    }
    return true;
  }

  // The next code's entry, its bits dropped; invalidEntry for a code that is not assigned.
  // Wants at least maxCodeBits bits held.
  std::uint32_t decode(BitReader& reader) const {
    const std::uint32_t entry = lookup[reader.bits & mask];
    if ((entry & 15) != 0) {
      reader.drop(entry & 15);
      return entry;
    }
    return decodeLong(reader);
  }
  // A code longer than the look-up (its entry 0), bit by bit in code order.
  std::uint32_t decodeLong(BitReader& reader) const {
    int code = 0, first = 0, index = 0;
    std::uint64_t held = reader.bits;
    for (unsigned len = 1; len <= maxCodeBits; ++len) {
      code |= static_cast<int>(held & 1);
      held >>= 1;
      const int n = count[len];
      if (code - first < n) {
        reader.drop(len);
        return meaning[symbols[index + code - first]];
      }
      index += n;
      first = (first + n) << 1;
      code <<= 1;
    }
    return invalidEntry;
  }
};

// Copies a match of len bytes from dist back, exactly, however they overlap: the run before
// out repeats with period dist, so each copy may take all that lies between its source and out.
inline void copyMatch(std::uint8_t* out, std::size_t dist, std::size_t len) {
  if (dist == 1) {
    std::memset(out, out[-1], len);
    return;
  }
  const std::uint8_t* from = out - dist;
  while (len > 0) {
    const std::size_t n = std::min<std::size_t>(len, static_cast<std::size_t>(out - from));
    std::memcpy(out, from, n);
    out += n;
    len -= n;
  }
}

// As copyMatch, where at least 16 bytes past the match may be written: a word at a time. Where
// the match lies wholly before out (no longer than its distance), or a word or more back, each
// word read is whole before it is written. A shorter period is spread over the first word a
// byte at a time, and that word then repeated at the largest multiple of the period that fits
// in it.
inline void copyMatchFast(std::uint8_t* out, std::size_t dist, std::size_t len) {
  std::uint8_t* const end = out + len;
  if (dist == 1) {
    // A run of one byte (a disk's zeros): the byte spread over two words, stored a pair at a
    // time.
    const std::uint64_t word = 0x0101010101010101ULL * out[-1];
    do {
      std::memcpy(out, &word, 8);
      std::memcpy(out + 8, &word, 8);
      out += 16;
    } while (out < end);
    return;
  }
  if (dist >= 16) {
    // Two words a step: a long match far back (a run of the disk's data) in half the steps.
    const std::uint8_t* from = out - dist;
    do {
      std::uint64_t words[2];
      std::memcpy(words, from, 16);
      std::memcpy(out, words, 16);
      out += 16;
      from += 16;
    } while (out < end);
    return;
  }
  if (dist >= 8 || len <= dist) {
    const std::uint8_t* from = out - dist;
    do {
      std::uint64_t word;
      std::memcpy(&word, from, 8);
      std::memcpy(out, &word, 8);
      out += 8;
      from += 8;
    } while (out < end);
    return;
  }
  const std::uint8_t* const from = out - dist;
  for (std::size_t i = 0; i < 8; ++i) out[i] = from[i];
  const std::size_t stride = dist * (8 / dist);
  for (out += stride; out < end; out += stride) {
    // The word before is whole before it is stored again (they overlap).
    std::uint64_t word;
    std::memcpy(&word, out - stride, 8);
    std::memcpy(out, &word, 8);
  }
}

struct Decoder {
  // The tables are left as they are until a block builds them: clearing them for every chunk
  // would cost as much as building them.
  Decoder(const std::uint8_t* in, std::size_t inSize, std::uint8_t* out, std::size_t capacity)
      : reader{in, in + inSize}, start(out), out(out), end(out + capacity) {}

  BitReader reader;
  std::uint8_t* const start;
  std::uint8_t* out;
  std::uint8_t* const end;
  Huffman litLen;
  Huffman dist;

  bool fixedTables() {
    std::uint8_t lengths[litLenSymbols + distSymbols];
    std::fill(lengths, lengths + 144, 8);
    std::fill(lengths + 144, lengths + 256, 9);
    std::fill(lengths + 256, lengths + 280, 7);
    std::fill(lengths + 280, lengths + 288, 8);
    std::fill(lengths + 288, lengths + 320, 5);
    return litLen.build(lengths, litLenSymbols, lookupBits, litLenMeaning.data()) &&
           dist.build(lengths + litLenSymbols, distSymbols, 8, distMeaning.data());
  }

  bool dynamicTables() {
    reader.refill();
    const std::size_t lenCount = reader.take(5) + 257;
    const std::size_t distCount = reader.take(5) + 1;
    const std::size_t codeCount = reader.take(4) + 4;
    if (lenCount > 286 || distCount > 30) return false;
    std::uint8_t codeLengths[19] = {};
    for (std::size_t i = 0; i < codeCount; ++i) {
      reader.refill();
      codeLengths[codeLengthOrder[i]] = static_cast<std::uint8_t>(reader.take(3));
    }
    Huffman& codes = dist;  // the distance code is built after it
    if (!codes.build(codeLengths, 19, 7, codeLengthMeaning.data())) return false;
    std::uint8_t lengths[litLenSymbols + distSymbols] = {};
    const std::size_t total = lenCount + distCount;
    std::size_t at = 0;
    // A code length's symbol takes 14 bits at most (a code of 7 and 7 extra bits): four of
    // them come from one refill.
    unsigned sinceRefill = 4;
    while (at < total) {
      if (sinceRefill == 4) {
        reader.refill();
        sinceRefill = 0;
      }
      ++sinceRefill;
      const std::uint32_t entry = codes.decode(reader);
      if (kindOf(entry) == invalid) return false;
      const std::uint32_t symbol = valueOf(entry);
      if (symbol < 16) {
        lengths[at++] = static_cast<std::uint8_t>(symbol);
        continue;
      }
      std::uint8_t value = 0;
      std::size_t repeat = 0;
      if (symbol == 16) {
        if (at == 0) return false;
        value = lengths[at - 1];
        repeat = 3 + reader.take(2);
      } else if (symbol == 17) {
        repeat = 3 + reader.take(3);
      } else {
        repeat = 11 + reader.take(7);
      }
      if (repeat > total - at) return false;
      std::fill(lengths + at, lengths + at + repeat, value);
      at += repeat;
    }
    if (reader.overrun() || lengths[256] == 0) return false;
    return litLen.build(lengths, lenCount, lookupBits, litLenMeaning.data()) &&
           dist.build(lengths + lenCount, distCount, 8, distMeaning.data());
  }

  // A stored block: its bytes as they are.
  InflateEnd stored() {
    // To the byte: the whole bytes held go back to the input.
    reader.drop(reader.count & 7);
    if (reader.overrun()) return InflateEnd::Damaged;
    reader.in -= reader.count / 8 - reader.padding;
    reader.bits = 0;
    reader.count = 0;
    reader.padding = 0;
    if (reader.end - reader.in < 4) return InflateEnd::Damaged;
    const std::uint32_t len = reader.in[0] | (reader.in[1] << 8);
    const std::uint32_t check = reader.in[2] | (reader.in[3] << 8);
    reader.in += 4;
    if ((len ^ 0xFFFF) != check) return InflateEnd::Damaged;
    const std::size_t held = static_cast<std::size_t>(reader.end - reader.in);
    const std::size_t room = static_cast<std::size_t>(end - out);
    const std::size_t n = std::min<std::size_t>({len, held, room});
    std::memcpy(out, reader.in, n);
    out += n;
    reader.in += n;
    if (n == len) return InflateEnd::Ended;  // of the block
    return n == room ? InflateEnd::Full : InflateEnd::Damaged;
  }

  // A block coded with litLen and dist, up to its end code.
  InflateEnd coded() {
    for (;;) {
      if (reader.end - reader.in >= static_cast<std::ptrdiff_t>(fastInputRoom) &&
          end - out >= static_cast<std::ptrdiff_t>(longestMatch + 16)) {
        // While there is input for a whole match and room for it with two words to spare, no
        // checks of either on the way; the reader and the output kept in locals of their own.
        BitReader bits = reader;
        std::uint8_t* to = out;
        const std::uint8_t* const inputLimit = reader.end - fastInputRoom;
        std::uint8_t* const outputLimit = end - (longestMatch + 16);
        // The tables in locals: the bytes stored to the output could otherwise be the
        // tables' for all the compiler knows, and it would read them again for every symbol.
        const std::uint32_t* const litLenLookup = litLen.lookup;
        const std::uint64_t litLenMask = litLen.mask;
        const std::uint32_t* const distLookup = dist.lookup;
        const std::uint64_t distMask = dist.mask;
        InflateEnd stop = InflateEnd::Full;  // Full: the fast part is over, the block is not
        // Each refill below comes before the input left is checked again, with 16 bytes
        // left at least at the last check: whole words can be read.
        bits.refillFast();
        // The next symbol's entry is looked up as soon as its bits are there, before the
        // symbol before it is written, so that the look-up and the copy overlap.
        std::uint32_t entry = litLenLookup[bits.bits & litLenMask];
        while (bits.in <= inputLimit && to <= outputLimit) {
          if ((entry & 15) != 0) {
            bits.drop(entry & 15);
          } else {
            entry = litLen.decodeLong(bits);
          }
          const std::uint32_t kind = kindOf(entry);
          if (kind == literal) {
            *to++ = static_cast<std::uint8_t>(valueOf(entry));
            bits.refillFast();
            entry = litLenLookup[bits.bits & litLenMask];
            continue;
          }
          if (kind != length) {
            stop = kind == endOfBlock ? InflateEnd::Ended : InflateEnd::Damaged;
            break;
          }
          // At most 15 + 5 + 15 + 13 bits for the length and the distance: held since the
          // refill.
          const std::size_t len = valueOf(entry) + bits.take(extraOf(entry));
          std::uint32_t d = distLookup[bits.bits & distMask];
          if ((d & 15) != 0) {
            bits.drop(d & 15);
          } else {
            d = dist.decodeLong(bits);
          }
          if (kindOf(d) == invalid) {
            stop = InflateEnd::Damaged;
            break;
          }
          const std::size_t back = valueOf(d) + bits.take(extraOf(d));
          if (back > static_cast<std::size_t>(to - start)) {
            stop = InflateEnd::Damaged;
            break;
          }
          bits.refillFast();
          entry = litLenLookup[bits.bits & litLenMask];
          copyMatchFast(to, back, len);
          to += len;
        }
        reader = bits;
        out = to;
        if (stop != InflateEnd::Full) return stop;
        continue;
      }
      // Near the end of the input or of the output: each symbol is checked for bits past the
      // input's end before it is written, and cut at the output's end.
      reader.refill();
      const std::uint32_t entry = litLen.decode(reader);
      const std::uint32_t kind = kindOf(entry);
      if (kind == invalid) return InflateEnd::Damaged;
      if (kind == endOfBlock) return reader.overrun() ? InflateEnd::Damaged : InflateEnd::Ended;
      if (kind == literal) {
        if (reader.overrun()) return InflateEnd::Damaged;
        if (out == end) return InflateEnd::Full;
        *out++ = static_cast<std::uint8_t>(valueOf(entry));
        continue;
      }
      const std::size_t len = valueOf(entry) + reader.take(extraOf(entry));
      reader.refill();
      const std::uint32_t d = dist.decode(reader);
      if (kindOf(d) == invalid) return InflateEnd::Damaged;
      const std::size_t back = valueOf(d) + reader.take(extraOf(d));
      if (reader.overrun() || back > static_cast<std::size_t>(out - start))
        return InflateEnd::Damaged;
      const std::size_t room = static_cast<std::size_t>(end - out);
      copyMatch(out, back, std::min(len, room));
      if (len > room) {
        out = end;
        return InflateEnd::Full;
      }
      out += len;
    }
  }

  InflateEnd run() {
    for (;;) {
      reader.refill();
      const bool last = reader.take(1) != 0;
      const unsigned type = reader.take(2);
      if (reader.overrun()) return InflateEnd::Damaged;
      InflateEnd blockEnd = InflateEnd::Damaged;
      if (type == 0) {
        blockEnd = stored();
      } else if (type == 1) {
        if (!fixedTables()) return InflateEnd::Damaged;
        blockEnd = coded();
      } else if (type == 2) {
        if (!dynamicTables()) return InflateEnd::Damaged;
        blockEnd = coded();
      }
      if (blockEnd != InflateEnd::Ended) return blockEnd;
      if (last) return InflateEnd::Ended;
    }
  }
};

}  // namespace

InflateResult inflateRaw(const std::uint8_t* in, std::size_t inSize, std::uint8_t* out,
                         std::size_t capacity) {
  Decoder decoder(in, inSize, out, capacity);
  const InflateEnd end = decoder.run();
  return {static_cast<std::size_t>(decoder.out - out), end};
}

}  // namespace kestan::image
