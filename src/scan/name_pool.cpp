#include "scan/name_pool.h"

#include <cstring>
#include <new>

#include "model/refusal.h"

namespace kestan {

DirNamePool namePool;

namespace {

// The chunk at position number of the chain, walking from firstChunk.
NameChunk* chunkAt(int number) {
  NameChunk* chunk = namePool.firstChunk;
  for (int k = 0; k < number; ++k) chunk = chunk->next;
  return chunk;
}

// Writes the message and ends the program with the error status.
void stopRun(DosServices& dos, const char* message, const char* reason) {
  refuseRun(dos, message, reason);
}

}  // namespace

char* poolEntry(DosServices& /*dos*/, std::uint16_t index) {
  const int chunkNumber = index >> 8;
  const int slot = index & 0xFF;
  ChunkCursor* cursors = namePool.cursors;
  if (cursors[0].chunkNumber != chunkNumber) {
    ChunkCursor previous = cursors[0];
    cursors[0] = cursors[1];
    cursors[1] = previous;
    if (cursors[0].chunkNumber != chunkNumber) {
      // Neither cached chunk: refill the entry used least recently by walking the chain.
      ++namePool.chainWalks;
      cursors[0].chunkNumber = 0;
      cursors[0].chunk = namePool.firstChunk;
      while (cursors[0].chunkNumber < chunkNumber) {
        ++cursors[0].chunkNumber;
        cursors[0].chunk = cursors[0].chunk->next;
      }
    }
  }
  return cursors[0].chunk->names[slot];
}

void poolStore(DosServices& dos, std::uint32_t index, const char* name) {
  char* destination;
  if (index < namePool.poolCount) {
    destination = poolEntry(dos, static_cast<std::uint16_t>(index));
  } else if (index == namePool.poolCount) {
    // The count is 16 bits wide: one more name would wrap it to 0 and let later appends
    // overwrite names still in use.
    if (namePool.poolCount == maxPoolNames) {
      stopRun(dos, "Out of memory",
              "more than 65,535 subdirectory names were waiting to be walked at once");
      return;
    }
    if ((namePool.poolCount & 0xFF) == 0) {
      void* block = dos.allocateBlock(sizeof(NameChunk));
      if (block == nullptr) {
        stopRun(dos, "Out of memory", "out of memory for the subdirectory names");
        return;
      }
      NameChunk* chunk = new (block) NameChunk;
      chunk->next = nullptr;
      if (namePool.poolCount == 0) {
        namePool.firstChunk = chunk;
      } else {
        namePool.lastChunk->next = chunk;
      }
      namePool.lastChunk = chunk;
    }
    destination = namePool.lastChunk->names[namePool.poolCount & 0xFF];
    ++namePool.poolCount;
  } else {
    stopRun(dos, "Internal error", "internal error: a subdirectory name stored out of order");
    return;
  }
  copyBytes(destination, name, nameSlotSize);
}

void poolTruncate(DosServices& dos, std::uint16_t count) {
  if (count >= namePool.poolCount) return;
  const int keep = (count + namesPerChunk - 1) / namesPerChunk;
  const int held = (namePool.poolCount + namesPerChunk - 1) / namesPerChunk;
  NameChunk* release;
  if (count > 0) {
    namePool.lastChunk = chunkAt((count - 1) / namesPerChunk);
    release = namePool.lastChunk->next;
  } else {
    release = namePool.firstChunk;
  }
  for (int k = keep; k < held; ++k) {
    NameChunk* following = (k + 1 < held) ? release->next : nullptr;
    dos.releaseBlock(release);
    release = following;
  }
  if (keep < held) {
    namePool.cursors[0] = ChunkCursor{};
    namePool.cursors[1] = ChunkCursor{};
    if (count > 0) namePool.lastChunk->next = nullptr;
  }
  if (count == 0) {
    namePool.firstChunk = nullptr;
    namePool.lastChunk = nullptr;
  }
  namePool.poolCount = count;
}

void sortNames(DosServices& /*dos*/, std::uint16_t fromIndex) {
  // Held wide and signed, so that j can fall below from (and below 0) without wrapping.
  const std::int32_t from = fromIndex;
  const std::int32_t count = namePool.poolCount;
  const std::int32_t n = static_cast<std::uint16_t>(count - from);
  if (n < 2) return;
  // The chunks of the range, found once: the sort's wide gaps reach any of them at every
  // step, which through the two-chunk cache would walk the chain each time.
  NameChunk* chunks[maxPoolNames / namesPerChunk + 1];
  const int firstChunk = from / namesPerChunk;
  {
    NameChunk* chunk = namePool.firstChunk;
    for (int k = 0; k < firstChunk; ++k) chunk = chunk->next;
    const int lastChunk = (count - 1) / namesPerChunk;
    for (int k = firstChunk; k <= lastChunk; ++k) {
      chunks[k] = chunk;
      if (k < lastChunk) chunk = chunk->next;
    }
  }
  const auto at = [&](std::int32_t index) {
    return chunks[index / namesPerChunk]->names[index % namesPerChunk];
  };
  for (std::int32_t gap = n / 2; gap > 0; gap /= 2) {
    for (std::int32_t i = from + gap; i < count; ++i) {
      for (std::int32_t j = i - gap; j >= from; j -= gap) {
        char* a = at(j);
        char* b = at(j + gap);
        if (compareNames(a, b) <= 0) break;
        char held[nameSlotSize];
        copyBytes(held, a, nameSlotSize);
        copyBytes(a, b, nameSlotSize);
        copyBytes(b, held, nameSlotSize);
      }
    }
  }
}

int compareNames(const char* a, const char* b) {
  // walkOrder on the two texts, without measuring them first: bytes compared as signed, and a
  // name that ends first comes first.
  std::size_t i = 0;
  while (a[i] != '\0' && a[i] == b[i]) ++i;
  if (a[i] == b[i]) return 0;
  if (a[i] == '\0') return -1;
  if (b[i] == '\0') return 1;
  return static_cast<signed char>(a[i]) < static_cast<signed char>(b[i]) ? -1 : 1;
}

void copyBytes(void* destination, const void* source, std::uint32_t count) {
  std::memcpy(destination, source, count);
}

bool appendText(char* destination, const char* source, std::size_t capacity) {
  const void* end = std::memchr(destination, '\0', capacity);
  if (end == nullptr) return false;
  const std::size_t length = static_cast<std::size_t>(static_cast<const char*>(end) - destination);
  const std::size_t extra = std::strlen(source);
  if (length + extra >= capacity) return false;
  std::memcpy(destination + length, source, extra + 1);
  return true;
}

}  // namespace kestan
