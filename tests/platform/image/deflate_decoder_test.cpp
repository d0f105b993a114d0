// The deflate decoder against zlib's encoder: every kind of block and match zlib makes decodes to
// the bytes it was made from; an output smaller than the stream gets its first bytes; and a
// stream cut short or damaged never yields a byte that is not the stream's, nor reads or
// writes outside its buffers.

#include "platform/image/deflate_decoder.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace kestan::testing {
namespace {

using image::InflateEnd;
using image::inflateRaw;

std::vector<std::uint8_t> deflateRaw(const std::vector<std::uint8_t>& data, int level,
                                     int strategy) {
  z_stream stream{};
  EXPECT_EQ(deflateInit2(&stream, level, Z_DEFLATED, -15, 9, strategy), Z_OK);
  std::vector<std::uint8_t> packed(deflateBound(&stream, data.size()) + 16);
  stream.next_in = const_cast<std::uint8_t*>(data.data());
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = packed.data();
  stream.avail_out = static_cast<uInt>(packed.size());
  EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
  packed.resize(stream.total_out);
  deflateEnd(&stream);
  return packed;
}

// Data of several kinds: runs, short periods (overlapping matches of every distance below a
// word), text-like bytes, noise (stored or literal-only blocks), and a mix of them all.
std::vector<std::pair<std::string, std::vector<std::uint8_t>>> samples() {
  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> out;
  std::uint64_t state = 7;
  auto next = [&state] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<std::uint32_t>(state >> 33);
  };
  out.push_back({"zeros", std::vector<std::uint8_t>(65536, 0)});
  for (std::size_t period : {2, 3, 5, 7, 9, 31}) {
    std::vector<std::uint8_t> bytes(40000);
    for (std::size_t i = 0; i < bytes.size(); ++i)
      bytes[i] = static_cast<std::uint8_t>(i % period * 37);
    out.push_back({"period " + std::to_string(period), bytes});
  }
  std::vector<std::uint8_t> text(70000);
  const char* words[] = {"FILE", "DIR ", "kestan", "\x00\x00", "SUB", ".TXT", "long name "};
  for (std::size_t i = 0; i < text.size();) {
    const std::string word = words[next() % 7];
    for (char c : word) {
      if (i < text.size()) text[i++] = static_cast<std::uint8_t>(c);
    }
  }
  out.push_back({"text", text});
  std::vector<std::uint8_t> noise(30000);
  for (auto& b : noise) b = static_cast<std::uint8_t>(next());
  out.push_back({"noise", noise});
  std::vector<std::uint8_t> mix;
  for (int part = 0; part < 24; ++part) {
    const auto& from = out[next() % out.size()].second;
    const std::size_t at = next() % from.size(), n = std::min<std::size_t>(from.size() - at, 9000);
    mix.insert(mix.end(), from.begin() + static_cast<std::ptrdiff_t>(at),
               from.begin() + static_cast<std::ptrdiff_t>(at + n));
  }
  out.push_back({"mix", mix});
  out.push_back({"empty", {}});
  return out;
}

TEST(DeflateDecoder, DecodesWhatZlibEncodesAtEveryLevelAndStrategy) {
  for (const auto& [name, data] : samples()) {
    for (int level : {0, 1, 6, 9}) {
      for (int strategy : {Z_DEFAULT_STRATEGY, Z_FILTERED, Z_HUFFMAN_ONLY, Z_RLE, Z_FIXED}) {
        SCOPED_TRACE(name + " level " + std::to_string(level) + " strategy " +
                     std::to_string(strategy));
        const auto packed = deflateRaw(data, level, strategy);
        // Room to spare, exact room, and less room than the data.
        for (std::size_t capacity : {data.size() + 100, data.size(), data.size() / 3}) {
          std::vector<std::uint8_t> out(capacity + 1, 0xEE);
          const auto result = inflateRaw(packed.data(), packed.size(), out.data(), capacity);
          const std::size_t expected = std::min(capacity, data.size());
          ASSERT_EQ(result.produced, expected);
          EXPECT_EQ(result.end, capacity < data.size() ? InflateEnd::Full : InflateEnd::Ended);
          EXPECT_TRUE(std::equal(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(expected),
                                 out.begin()));
          EXPECT_EQ(out[capacity], 0xEE) << "wrote past the output";
        }
      }
    }
  }
}

TEST(DeflateDecoder, CutOrDamagedStreamsGiveOnlyTheirOwnBytes) {
  const auto all = samples();
  const auto& data = all[all.size() - 2].second;  // the mix
  for (int strategy : {Z_DEFAULT_STRATEGY, Z_FIXED, Z_HUFFMAN_ONLY}) {
    const auto packed = deflateRaw(data, 6, strategy);
    // Cut anywhere: what is produced is the data's start, and the end is never Ended.
    for (std::size_t cut = 0; cut < packed.size(); cut += 1 + cut / 16) {
      const std::vector<std::uint8_t> head(packed.begin(),
                                           packed.begin() + static_cast<std::ptrdiff_t>(cut));
      std::vector<std::uint8_t> out(data.size());
      const auto result = inflateRaw(head.data(), head.size(), out.data(), out.size());
      ASSERT_EQ(result.end, InflateEnd::Damaged) << "cut at " << cut;
      ASSERT_LE(result.produced, data.size());
      ASSERT_TRUE(std::equal(
          out.begin(), out.begin() + static_cast<std::ptrdiff_t>(result.produced), data.begin()))
          << "cut at " << cut;
    }
    // Bytes changed: whatever comes out stays within the buffer (the sanitizers watch reads).
    std::uint64_t state = 3;
    for (int trial = 0; trial < 400; ++trial) {
      std::vector<std::uint8_t> bad = packed;
      for (int flips = 0; flips < 1 + trial % 4; ++flips) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        bad[(state >> 20) % bad.size()] ^= static_cast<std::uint8_t>(1u << ((state >> 8) % 8));
      }
      std::vector<std::uint8_t> out(data.size() + 1, 0xEE);
      const auto result = inflateRaw(bad.data(), bad.size(), out.data(), data.size());
      ASSERT_LE(result.produced, data.size());
      ASSERT_EQ(out[data.size()], 0xEE);
    }
  }
  // Hand-made damage: a reserved block type, a stored block whose length check fails, a
  // distance before the start (a fixed block: a match first), no input at all.
  const std::vector<std::vector<std::uint8_t>> damaged = {
      {0x07}, {0x01, 0x05, 0x00, 0x00, 0x00, 'a'}, {0x03, 0x02}, {}};
  for (const auto& stream : damaged) {
    std::uint8_t out[64];
    const auto result = inflateRaw(stream.data(), stream.size(), out, sizeof out);
    EXPECT_EQ(result.end, InflateEnd::Damaged);
    EXPECT_EQ(result.produced, 0u);
  }
}

}  // namespace
}  // namespace kestan::testing
