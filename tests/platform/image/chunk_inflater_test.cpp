// The cache of inflated chunks that every thread reading a compressed disk shares: threads that
// read the same chunks at once get the right bytes and inflate each chunk once; a damaged chunk
// reads short for every thread, inflated once too; and the cache stays within its size
// however many chunks are read, keeping a chunk read over and over (a FAT's) while chunks read
// once pass through.

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <thread>
#include <vector>

#include "platform/image/virtual_disk_parts.h"

namespace kestan::testing {
namespace {

using image::ChunkInflater;

constexpr std::size_t chunkBytes = 64 * 1024;

// Chunks as a compressed disk holds them: each a zlib stream of chunkBytes of its own bytes.
struct PackedChunks {
  std::vector<std::vector<std::uint8_t>> plain;
  std::vector<std::vector<std::uint8_t>> packed;

  explicit PackedChunks(std::size_t count) {
    std::uint64_t state = 11;
    for (std::size_t c = 0; c < count; ++c) {
      std::vector<std::uint8_t> bytes(chunkBytes);
      for (std::size_t i = 0; i < bytes.size(); ++i) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        // Runs, text-like stretches and a little noise, different in every chunk.
        bytes[i] =
            (i / 512 + c) % 3 == 0 ? 0 : static_cast<std::uint8_t>('A' + (state >> 61) + c % 7);
      }
      uLongf size = compressBound(bytes.size());
      std::vector<std::uint8_t> stream(size);
      compress2(stream.data(), &size, bytes.data(), bytes.size(), 6);
      stream.resize(size);
      plain.push_back(std::move(bytes));
      packed.push_back(std::move(stream));
    }
  }

  static bool fetch(const void* owner, std::uint64_t where, std::vector<std::uint8_t>& out) {
    const auto& self = *static_cast<const PackedChunks*>(owner);
    if (where >= self.packed.size()) return false;
    out = self.packed[where];
    return true;
  }
};

// Reads count bytes at inChunk of chunk through the cache and checks them against the plain
// bytes; false when the read fails or its bytes differ.
bool readsRight(const ChunkInflater& cache, const PackedChunks& chunks, std::size_t chunk,
                std::size_t inChunk, std::size_t count) {
  std::vector<std::uint8_t> out(count);
  return cache.copy(chunk, chunk, inChunk, count, out.data()) &&
         std::equal(out.begin(), out.end(), chunks.plain[chunk].begin() + inChunk);
}

TEST(VirtualDiskReadsSharedCache, ThreadsOnTheSameChunksInflateEachOnce) {
  const PackedChunks chunks(40);
  const ChunkInflater cache(chunkBytes, true, PackedChunks::fetch, &chunks);
  std::vector<std::thread> threads;
  std::vector<int> wrong(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      // Every thread goes through all the chunks, starting a few apart so that they meet on
      // chunks being inflated, in pieces of a FAT sector, a cluster and a FAT block.
      for (std::size_t step = 0; step < chunks.plain.size(); ++step) {
        const std::size_t chunk = (step + t / 2) % chunks.plain.size();
        const std::size_t inChunk = (t * 4096 + step * 512) % chunkBytes;
        for (std::size_t count : {std::size_t{512}, std::size_t{4096}, chunkBytes - inChunk}) {
          if (!readsRight(cache, chunks, chunk, inChunk, std::min(count, chunkBytes - inChunk)))
            ++wrong[t];
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong, std::vector<int>(8, 0));
  EXPECT_EQ(cache.inflations(), chunks.plain.size());
}

TEST(VirtualDiskReadsSharedCache, ADamagedChunkReadsShortForEveryThread) {
  PackedChunks chunks(4);
  // Chunk 2 cut in its middle, chunk 3 with a broken zlib header.
  chunks.packed[2].resize(chunks.packed[2].size() / 2);
  chunks.packed[3][1] ^= 0x01;
  const ChunkInflater cache(chunkBytes, true, PackedChunks::fetch, &chunks);
  std::vector<std::thread> threads;
  std::vector<int> shortReads(6, 0), rightStarts(6, 0);
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      std::vector<std::uint8_t> out(chunkBytes);
      for (std::size_t chunk : {2, 3}) {
        if (!cache.copy(chunk, chunk, 0, chunkBytes, out.data())) ++shortReads[t];
      }
      // What the cut chunk held before the cut reads as it is.
      if (readsRight(cache, chunks, 2, 0, 1024)) ++rightStarts[t];
      if (readsRight(cache, chunks, 1, 0, chunkBytes)) ++rightStarts[t];
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(shortReads, std::vector<int>(6, 2));
  EXPECT_EQ(rightStarts, std::vector<int>(6, 2));
  EXPECT_EQ(cache.inflations(), 3u);
  // A chunk the file does not hold (its bytes cannot be read) reads short too.
  std::uint8_t byte = 0;
  EXPECT_FALSE(cache.copy(9, 9, 0, 1, &byte));
  // Read without saying where they lie: the chunks held give the same as above, a chunk not
  // read yet is left to the caller, and nothing is inflated again.
  std::vector<std::uint8_t> out(chunkBytes);
  EXPECT_EQ(cache.copyHeld(1, 100, 4096, out.data()), ChunkInflater::Held::Copied);
  EXPECT_TRUE(std::equal(out.begin(), out.begin() + 4096, chunks.plain[1].begin() + 100));
  EXPECT_EQ(cache.copyHeld(2, 0, chunkBytes, out.data()), ChunkInflater::Held::Short);
  EXPECT_EQ(cache.copyHeld(3, 0, 1, out.data()), ChunkInflater::Held::Short);
  EXPECT_EQ(cache.copyHeld(0, 0, 1, out.data()), ChunkInflater::Held::No);
  EXPECT_EQ(cache.copyHeld(1, chunkBytes, 1, out.data()), ChunkInflater::Held::Short);
  EXPECT_EQ(cache.inflations(), 4u);
}

TEST(VirtualDiskReadsSharedCache, StaysWithinItsSizeAndKeepsAChunkReadOverAndOver) {
  const PackedChunks chunks(120);
  // 16 chunks' room: far fewer than are read.
  const ChunkInflater cache(chunkBytes, true, PackedChunks::fetch, &chunks, 16 * chunkBytes);
  std::vector<std::thread> threads;
  std::vector<int> wrong(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // Chunk 0 (as a FAT's block is) between every two others, each read once per thread.
      for (std::size_t chunk = 1 + t; chunk < chunks.plain.size(); chunk += 4) {
        if (!readsRight(cache, chunks, 0, chunk * 64 % chunkBytes, 512)) ++wrong[t];
        if (!readsRight(cache, chunks, chunk, 0, chunkBytes)) ++wrong[t];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong, std::vector<int>(4, 0));
  EXPECT_LE(cache.heldBytes(), 16 * chunkBytes);
  EXPECT_EQ(cache.inflations(), chunks.plain.size());
}

TEST(VirtualDiskReadsSharedCache, KeptChunksStayWhileManyOthersPassThrough) {
  const PackedChunks chunks(200);
  // 16 chunks' room, of which 4 for kept chunks: chunks 0 to 3 are kept (a FAT's), read
  // seldom enough that the counts of reads alone would let them go between two reads.
  const ChunkInflater cache(chunkBytes, true, PackedChunks::fetch, &chunks, 16 * chunkBytes);
  cache.keep(0, 3);
  std::vector<std::thread> threads;
  std::vector<int> wrong(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (std::size_t chunk = 4 + t; chunk < chunks.plain.size(); chunk += 4) {
        if (chunk % 40 < 4 && !readsRight(cache, chunks, chunk % 4, chunk * 8 % chunkBytes, 512))
          ++wrong[t];
        if (!readsRight(cache, chunks, chunk, 0, chunkBytes)) ++wrong[t];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong, std::vector<int>(4, 0));
  EXPECT_EQ(cache.inflations(), chunks.plain.size());

  // A kept range larger than the kept part's room: its chunks make room for each other, the
  // others still pass through, and the cache stays within its size.
  const ChunkInflater small(chunkBytes, true, PackedChunks::fetch, &chunks, 16 * chunkBytes);
  small.keep(0, 99);
  int smallWrong = 0;
  for (std::size_t chunk = 100; chunk < chunks.plain.size(); ++chunk) {
    if (!readsRight(small, chunks, chunk - 100, 0, 4096)) ++smallWrong;
    if (!readsRight(small, chunks, chunk, 0, chunkBytes)) ++smallWrong;
    if (!readsRight(small, chunks, (chunk - 100) / 2, 4096, 512)) ++smallWrong;
  }
  EXPECT_EQ(smallWrong, 0);
  EXPECT_LE(small.heldBytes(), 16 * chunkBytes);
}

}  // namespace
}  // namespace kestan::testing
