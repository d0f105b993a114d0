// Fuzz target: the program's deflate decoder against zlib's. The first byte picks the mode:
// - even: the rest is a raw deflate stream of any content. Whatever zlib decodes from it, the
//   decoder must decode too, byte for byte, ending where zlib ends; where zlib finds damage,
//   what the decoder produced before stopping must still be what zlib produced.
// - odd: the rest is data, compressed by zlib at a level and strategy from the next byte; the
//   decoder must give it back whole, ending with the stream.
// The output capacity comes from the second byte, so streams that fill their buffer early
// are reached as well as ones that end inside it.

#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/image/deflate_decoder.h"

namespace {

using kestan::image::InflateEnd;
using kestan::image::inflateRaw;

struct ZlibResult {
  std::size_t produced = 0;
  int status = Z_OK;
  bool full = false;
};

ZlibResult zlibInflate(const std::uint8_t* in, std::size_t size, std::uint8_t* out,
                       std::size_t capacity) {
  z_stream stream{};
  if (inflateInit2(&stream, -15) != Z_OK) std::abort();
  stream.next_in = const_cast<Bytef*>(in);
  stream.avail_in = static_cast<uInt>(size);
  stream.next_out = out;
  stream.avail_out = static_cast<uInt>(capacity);
  ZlibResult result;
  result.status = inflate(&stream, Z_FINISH);
  result.produced = capacity - stream.avail_out;
  result.full = stream.avail_out == 0;
  inflateEnd(&stream);
  return result;
}

void compareRaw(const std::uint8_t* in, std::size_t size, std::size_t capacity) {
  std::vector<std::uint8_t> expected(capacity + 1), got(capacity + 1);
  const ZlibResult zlib = zlibInflate(in, size, expected.data(), capacity);
  const kestan::image::InflateResult ours = inflateRaw(in, size, got.data(), capacity);
  if (ours.produced > capacity) std::abort();
  if (zlib.status == Z_STREAM_END) {
    if (ours.end != InflateEnd::Ended || ours.produced != zlib.produced) std::abort();
  } else if (zlib.full && zlib.status != Z_DATA_ERROR) {
    // zlib stopped at a full buffer without looking further; the decoder may have looked at
    // the next block's header already, so only the bytes are held to zlib's.
    if (ours.produced != capacity) std::abort();
  }
  const std::size_t common = std::min(ours.produced, zlib.produced);
  if (std::memcmp(expected.data(), got.data(), common) != 0) std::abort();
}

void roundTrip(const std::uint8_t* data, std::size_t size, std::uint8_t choice) {
  const int level = choice % 10;
  const int strategies[] = {Z_DEFAULT_STRATEGY, Z_FILTERED, Z_HUFFMAN_ONLY, Z_RLE, Z_FIXED};
  z_stream stream{};
  if (deflateInit2(&stream, level, Z_DEFLATED, -15, 8, strategies[(choice / 10) % 5]) != Z_OK) {
    std::abort();
  }
  std::vector<std::uint8_t> packed(deflateBound(&stream, static_cast<uLong>(size)) + 16);
  stream.next_in = const_cast<Bytef*>(data);
  stream.avail_in = static_cast<uInt>(size);
  stream.next_out = packed.data();
  stream.avail_out = static_cast<uInt>(packed.size());
  if (deflate(&stream, Z_FINISH) != Z_STREAM_END) std::abort();
  const std::size_t packedSize = packed.size() - stream.avail_out;
  deflateEnd(&stream);
  std::vector<std::uint8_t> out(size + 1);
  const kestan::image::InflateResult ours = inflateRaw(packed.data(), packedSize, out.data(), size);
  if (ours.end != InflateEnd::Ended || ours.produced != size) std::abort();
  if (size != 0 && std::memcmp(out.data(), data, size) != 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint8_t mode = data[0];
  const std::uint8_t second = data[1];
  if ((mode & 1) == 0) {
    // Capacities from a few bytes to 64 KiB, the size of a grain.
    const std::size_t capacity = second < 128 ? second : std::size_t(second - 127) * 512;
    compareRaw(data + 2, size - 2, capacity);
  } else {
    roundTrip(data + 2, size - 2, second);
  }
  return 0;
}
