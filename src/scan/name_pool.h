// The subdirectory name pool: one process-wide store of 13-byte name slots, addressed by a
// 16-bit index and held in a chain of chunks of 256 slots. The walker uses it as a stack of
// ranges, one per open directory level: it appends the names of a directory's subdirectories,
// sorts its own range, visits them in that order, and cuts the pool back to where its range
// began. Also the two byte routines the pool and the walker share.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/dos_services.h"

namespace kestan {

inline constexpr int namesPerChunk = 256;
// The largest number of names the 16-bit count can hold.
inline constexpr std::uint32_t maxPoolNames = 65535;

// One block of the chain. next is set when the following chunk is appended; it is never
// followed from the last chunk.
struct NameChunk {
  NameChunk* next;
  char names[namesPerChunk][nameSlotSize];
};

// One entry of the lookup cache: the chunk at position chunkNumber of the chain (0 for the
// first), or no chunk at all when chunkNumber is -1.
struct ChunkCursor {
  std::int16_t chunkNumber = -1;
  NameChunk* chunk = nullptr;
};

struct DirNamePool {
  // Chunk 0, and the chunk that holds index poolCount - 1; meaningful only while poolCount > 0.
  NameChunk* firstChunk = nullptr;
  NameChunk* lastChunk = nullptr;
  // Names held. The high byte of an index is its chunk, the low byte its slot in that chunk.
  std::uint16_t poolCount = 0;
  // cursors[0] is the chunk looked up most recently, cursors[1] the one before it.
  ChunkCursor cursors[2];
  // Lookups that missed both cursors and walked the chain from firstChunk.
  std::uint32_t chainWalks = 0;
};

// The one pool of the process.
extern DirNamePool namePool;

// The slot of index; the caller guarantees index < poolCount. The address stays valid until a
// poolTruncate releases the chunk that holds it. Keeps the two most recent chunks cached.
char* poolEntry(DosServices& dos, std::uint16_t index);

// Copies the 13 bytes at name into slot index: index < poolCount overwrites, index ==
// poolCount appends. Ends the program with status 99 after "Out of memory" when a new chunk
// cannot be obtained or the pool already holds 65,535 names, and after "Internal error" when
// index lies beyond the end. Nothing is stored in either case.
void poolStore(DosServices& dos, std::uint32_t index, const char* name);

// Cuts the pool back to its first count names, releasing every chunk no longer needed; a count
// of 0 releases them all. A count at or above poolCount changes nothing.
void poolTruncate(DosServices& dos, std::uint16_t count);

// Sorts the names from index from to poolCount - 1 into ascending compareNames order, in place
// (a diminishing-increment sort with halving gaps; equal names never trade places). Names
// below from are not touched.
void sortNames(DosServices& dos, std::uint16_t from);

// -1, 0 or 1 as a sorts before, with or after b in the walk's order (platform/walk_order.h).
int compareNames(const char* a, const char* b);

// Copies count bytes from source to destination, which do not overlap.
void copyBytes(void* destination, const void* source, std::uint32_t count);

// Appends the NUL-terminated source to the NUL-terminated destination, a buffer of capacity
// bytes, when the whole result and its terminator fit. Otherwise returns false and leaves
// destination unchanged (also when destination holds no terminator within capacity).
bool appendText(char* destination, const char* source, std::size_t capacity);

}  // namespace kestan
