/*
 * Checks a pool that keeps names in fixed-size slots, 256 to a chunk, with the chunks linked in a
 * chain and allocated through the volume passed in. The pool is the global namePool: appending
 * grows it, poolTruncate cuts it back and releases chunks, and sortNames orders the names from a
 * mark to the end. Lookups go through two cursors that remember the chunks used last, and
 * chainWalks counts the lookups that had to follow the chain instead. The in-memory volume lets
 * the tests count live chunks, make an allocation fail and catch a program stop as an exception.
 * Name comparison and bounded appending are checked without the pool.
 */
#include "scan/name_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "support/memory_volume.h"

namespace kestan {
namespace {

using testing::MemoryVolume;
using testing::ProgramExit;

using Slot = std::array<char, nameSlotSize>;

// A whole 13-byte slot holding text, as the walker hands names to the pool.
Slot slot(const std::string& text) {
  // The slot starts zeroed and at most nameSlotSize - 1 bytes are copied, so a terminator always
  // remains and longer text is cut. "AB" gives two letters and eleven zeros.
  Slot s{};
  std::memcpy(s.data(), text.data(), std::min(text.size(), nameSlotSize - 1));
  return s;
}

std::string numbered(int k) {
  return "N" + std::to_string(k);
}

class NamePoolTest : public ::testing::Test {
 protected:
  void SetUp() override { namePool = DirNamePool{}; }
  // The pool's chunks came from this test's volume: give them back before it goes.
  void TearDown() override {
    // Must come before the reset: the chunks are reached through namePool, and clearing it first
    // would lose them while the volume still counts them as live.
    poolTruncate(dos, 0);
    namePool = DirNamePool{};
  }

  // Storing at the index equal to the count is what makes the pool grow; a lower index overwrites.
  void append(const std::string& name) { poolStore(dos, namePool.poolCount, slot(name).data()); }
  // Names follow the pool's own count, not k, so entry(i) equals numbered(i) for these names even
  // when they are added after a cut.
  void appendNumbered(int count) {
    for (int k = 0; k < count; ++k) append(numbered(namePool.poolCount));
  }
  // A lookup also moves the cursors, which is why some tests call this and drop the result: it
  // primes the cache.
  std::string entry(std::uint16_t index) { return poolEntry(dos, index); }
  std::vector<std::string> names() {
    std::vector<std::string> all;
    for (std::uint32_t k = 0; k < namePool.poolCount; ++k) all.push_back(entry(k));
    return all;
  }
  // Runs a call that must stop the program, and returns its exit status.
  template <typename Call>
  int exitStatusOf(Call call) {
    // The stop arrives as a thrown ProgramExit, so the test carries on and can inspect the pool
    // afterwards. If nothing is thrown, the failure is recorded and -1 cannot pass for the
    // expected 99.
    try {
      call();
    } catch (const ProgramExit& exit) {
      return exit.status;
    }
    ADD_FAILURE() << "the program did not stop";
    return -1;
  }

  MemoryVolume dos;
};

TEST_F(NamePoolTest, SecondChunkComesWithThe257thNameAndGoesWhenCutBack) {
  appendNumbered(256);
  EXPECT_EQ(dos.liveBlocks(), 1u);
  append("SECOND");
  EXPECT_EQ(dos.liveBlocks(), 2u);
  EXPECT_EQ(namePool.firstChunk->next, namePool.lastChunk);
  EXPECT_EQ(entry(256), "SECOND");
  EXPECT_EQ(namePool.cursors[0].chunkNumber, 1);

  // Index 256 is the first slot of chunk 1, so this cut leaves that chunk empty. It is released,
  // and both cursors go back to -1, meaning no chunk.
  poolTruncate(dos, 256);
  EXPECT_EQ(namePool.poolCount, 256);
  EXPECT_EQ(dos.liveBlocks(), 1u);
  EXPECT_EQ(namePool.lastChunk, namePool.firstChunk);
  EXPECT_EQ(namePool.cursors[0].chunkNumber, -1);
  EXPECT_EQ(namePool.cursors[1].chunkNumber, -1);

  append("FRESH");
  EXPECT_EQ(dos.liveBlocks(), 2u);
  EXPECT_EQ(namePool.firstChunk->next, namePool.lastChunk);
  EXPECT_EQ(entry(256), "FRESH");
  EXPECT_EQ(entry(255), numbered(255));
  EXPECT_EQ(entry(0), numbered(0));
}

TEST_F(NamePoolTest, CuttingBackToZeroReleasesEveryChunk) {
  for (int count : {0, 1, 256, 257, 600}) {
    SCOPED_TRACE(count);
    appendNumbered(count);
    // Rounds up to whole chunks: 256 names need 1, 257 need 2 and 600 need 3.
    EXPECT_EQ(dos.liveBlocks(), static_cast<std::size_t>((count + 255) / 256));
    poolTruncate(dos, 0);
    EXPECT_EQ(namePool.poolCount, 0);
    EXPECT_EQ(dos.liveBlocks(), 0u);
  }
  append("AGAIN");
  EXPECT_EQ(dos.liveBlocks(), 1u);
  EXPECT_EQ(entry(0), "AGAIN");
}

TEST_F(NamePoolTest, CutToTheCurrentCountChangesNothing) {
  appendNumbered(300);
  entry(10);
  entry(290);
  // A copy of the pool's bookkeeping, so chunk pointers and the walk count can be compared after
  // the cut.
  const DirNamePool before = namePool;
  poolTruncate(dos, 300);
  EXPECT_EQ(dos.liveBlocks(), 2u);
  EXPECT_EQ(namePool.lastChunk, before.lastChunk);
  EXPECT_EQ(namePool.cursors[0].chunk, before.cursors[0].chunk);
  EXPECT_EQ(namePool.cursors[1].chunk, before.cursors[1].chunk);
  EXPECT_EQ(namePool.cursors[1].chunkNumber, 0);
  EXPECT_EQ(namePool.chainWalks, before.chainWalks);
}

TEST_F(NamePoolTest, CutWithinTheLastChunkKeepsTheCache) {
  appendNumbered(300);
  entry(299);
  // 260 names still reach into chunk 1, so no chunk is released and the cursor on it stays valid:
  // the lookup of 259 needs no walk.
  poolTruncate(dos, 260);
  EXPECT_EQ(dos.liveBlocks(), 2u);
  EXPECT_EQ(namePool.cursors[0].chunkNumber, 1);
  const std::uint32_t walks = namePool.chainWalks;
  EXPECT_EQ(entry(259), numbered(259));
  EXPECT_EQ(namePool.chainWalks, walks);
}

TEST_F(NamePoolTest, CacheHoldsTheTwoChunksUsedLast) {
  appendNumbered(6 * 256);
  EXPECT_EQ(namePool.chainWalks, 0u);  // appends never look up
  for (int round = 0; round < 5; ++round) {
    EXPECT_EQ(entry(3), numbered(3));
    // Index 775 lies in chunk 3 and index 3 in chunk 0. The first round walks once for each; the
    // other four rounds alternate between the two cursors without a walk.
    EXPECT_EQ(entry(3 * 256 + 7), numbered(3 * 256 + 7));
  }
  EXPECT_EQ(namePool.chainWalks, 2u);

  // Chunk 5 walks again and drops chunk 0, the one used less recently.
  EXPECT_EQ(entry(5 * 256 + 1), numbered(5 * 256 + 1));
  EXPECT_EQ(namePool.chainWalks, 3u);
  EXPECT_EQ(namePool.cursors[0].chunkNumber, 5);
  EXPECT_EQ(namePool.cursors[1].chunkNumber, 3);
  EXPECT_EQ(entry(3 * 256), numbered(3 * 256));
  EXPECT_EQ(namePool.chainWalks, 3u);
  EXPECT_EQ(entry(0), numbered(0));
  EXPECT_EQ(namePool.chainWalks, 4u);
}

TEST_F(NamePoolTest, ReleasingCutEmptiesTheCacheSoNoLookupUsesAReleasedChunk) {
  appendNumbered(3 * 256);
  // These two lookups put chunks 2 and 1 in the cache, exactly the ones the cut to 200 releases.
  entry(2 * 256);
  entry(256);
  poolTruncate(dos, 200);
  EXPECT_EQ(namePool.cursors[0].chunkNumber, -1);
  EXPECT_EQ(namePool.cursors[1].chunkNumber, -1);
  appendNumbered(400);  // new chunks 1 and 2
  const std::uint32_t walks = namePool.chainWalks;
  EXPECT_EQ(entry(256), numbered(256));
  EXPECT_EQ(entry(2 * 256), numbered(2 * 256));
  // Appending the new chunks left the cursors empty, so each of the two lookups walks once.
  EXPECT_EQ(namePool.chainWalks, walks + 2);
}

TEST_F(NamePoolTest, StoreBelowTheCountOverwritesInPlace) {
  appendNumbered(10);
  poolStore(dos, 3, slot("OTHER").data());
  EXPECT_EQ(namePool.poolCount, 10);
  EXPECT_EQ(entry(3), "OTHER");
  EXPECT_EQ(entry(2), numbered(2));
  EXPECT_EQ(entry(4), numbered(4));
}

TEST_F(NamePoolTest, StoreBeyondTheEndIsAnInternalError) {
  appendNumbered(10);
  // With 10 names the next free index is 10; storing at 11 would leave a gap, so it is refused.
  EXPECT_EQ(exitStatusOf([&] { poolStore(dos, 11, slot("LOST").data()); }), 99);
  EXPECT_EQ(dos.output, "Internal error\n");
  EXPECT_EQ(namePool.poolCount, 10);

  // An index past 16 bits is seen as beyond the end, not wrapped onto slot 0.
  dos.output.clear();
  EXPECT_EQ(exitStatusOf([&] { poolStore(dos, 65536, slot("LOST").data()); }), 99);
  EXPECT_EQ(dos.output, "Internal error\n");
  EXPECT_EQ(entry(0), numbered(0));
}

TEST_F(NamePoolTest, FailedChunkAllocationIsOutOfMemoryWithNothingStored) {
  // At both counts the next append needs a new chunk: the very first one, or the second after a
  // full one.
  for (int count : {0, 256}) {
    SCOPED_TRACE(count);
    poolTruncate(dos, 0);
    appendNumbered(count);
    dos.output.clear();
    // Picks the very next allocation to fail, whatever number of allocations earlier rounds have
    // made.
    dos.failAllocationAt = dos.allocationCount + 1;
    EXPECT_EQ(exitStatusOf([&] { append("LOST"); }), 99);
    dos.failAllocationAt = 0;
    EXPECT_EQ(dos.output, "Out of memory\n");
    EXPECT_EQ(namePool.poolCount, count);
    EXPECT_EQ(dos.liveBlocks(), static_cast<std::size_t>(count / 256));
  }
  // The pool still holds the 256 names of the last round, so this opens the second chunk and shows
  // that the failed attempt left the chain fit to extend.
  append("NEXT");
  EXPECT_EQ(entry(256), "NEXT");
  EXPECT_EQ(namePool.firstChunk->next, namePool.lastChunk);
}

TEST_F(NamePoolTest, The65536thNameIsOutOfMemoryInsteadOfWrapping) {
  // 256 chunks have 65536 slots, so one is still free here. The refusal comes from the 16-bit
  // count, which one more name would wrap to 0, not from a lack of memory.
  appendNumbered(65535);
  EXPECT_EQ(namePool.poolCount, 65535);
  EXPECT_EQ(dos.liveBlocks(), 256u);
  EXPECT_EQ(exitStatusOf([&] { append("WRAP"); }), 99);
  EXPECT_EQ(dos.output, "Out of memory\n");
  EXPECT_EQ(namePool.poolCount, 65535);
  EXPECT_EQ(dos.liveBlocks(), 256u);
  EXPECT_EQ(entry(0), numbered(0));
  EXPECT_EQ(entry(65534), numbered(65534));
}

// Bytes compare as signed, so 0xE1 counts as -31 and sorts before "1". The dot is lower than any
// letter, which puts "AB.C" before "ABC", and lower case sorts after upper case.
TEST(CompareNames, OrdersBySignedBytesWithPrefixesFirst) {
  struct Case {
    const char* a;
    const char* b;
    int expected;
  } cases[] = {
      {"ABC", "ABC.D", -1}, {"1", "A", -1},      {"A", "_", -1},    {"\xE1", "1", -1},
      {"\xFF", "\x01", -1}, {"AB.C", "ABC", -1}, {"ABC", "ABC", 0}, {"", "", 0},
      {"ABD", "ABC", 1},    {"ABC.D", "ABC", 1}, {"a", "B", 1},     {"", "A", -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(compareNames(c.a, c.b), c.expected) << c.a << " vs " << c.b;
  }
}

TEST_F(NamePoolTest, SortOrdersOnlyItsOwnRangeAcrossChunks) {
  // Below the mark: a parent level's names, deliberately out of order.
  for (const char* name : {"ZED", "MID", "ABC"}) append(name);
  const std::uint16_t mark = namePool.poolCount;
  std::vector<std::string> expected;
  // 7919 and 500 share no factor, so the first 500 values of k give 500 different numbers and the
  // last 200 repeat earlier ones. With the three names below the mark, the pool spans three
  // chunks.
  for (int k = 0; k < 700; ++k) {
    // Scrambled, with repeats and bytes above 0x7F.
    std::string name = "D" + std::to_string((k * 7919) % 500);
    if (k % 97 == 0) name = "\xE1X" + std::to_string(k);
    append(name);
    expected.push_back(name);
  }
  // The expected order uses compareNames itself, so this test is about the range and the moves
  // across chunks; the order proper is checked in CompareNames.
  std::sort(expected.begin(), expected.end(), [](const std::string& a, const std::string& b) {
    return compareNames(a.c_str(), b.c_str()) < 0;
  });
  sortNames(dos, mark);
  std::vector<std::string> all = names();
  EXPECT_EQ(all[0], "ZED");
  EXPECT_EQ(all[1], "MID");
  EXPECT_EQ(all[2], "ABC");
  EXPECT_EQ(std::vector<std::string>(all.begin() + mark, all.end()), expected);
}

TEST_F(NamePoolTest, SortOfTinyRanges) {
  for (const char* name : {"B", "A", "D", "C"}) append(name);
  sortNames(dos, 4);  // empty range
  sortNames(dos, 3);  // one name
  EXPECT_EQ(names(), (std::vector<std::string>{"B", "A", "D", "C"}));
  sortNames(dos, 2);  // two names, swapped
  EXPECT_EQ(names(), (std::vector<std::string>{"B", "A", "C", "D"}));
  sortNames(dos, 0);
  EXPECT_EQ(names(), (std::vector<std::string>{"A", "B", "C", "D"}));
}

// The limit is the argument, not the array's size, and it includes the terminator: 3 + 3 + 1 fits
// in 7, while one more letter needs 8. A refused append leaves the buffer as it was.
TEST(AppendText, AppendsOnlyWhenTheWholeResultFits) {
  char buffer[8] = "ABC";
  EXPECT_TRUE(appendText(buffer, "DEF", 7));  // 6 characters and the terminator
  EXPECT_STREQ(buffer, "ABCDEF");
  EXPECT_FALSE(appendText(buffer, "G", 7));
  EXPECT_STREQ(buffer, "ABCDEF");
  EXPECT_TRUE(appendText(buffer, "", 7));
  EXPECT_STREQ(buffer, "ABCDEF");
  EXPECT_TRUE(appendText(buffer, "G", 8));
  EXPECT_STREQ(buffer, "ABCDEFG");

  char unterminated[4] = {'W', 'X', 'Y', 'Z'};
  // No terminator lies within the 4 bytes, so even an empty text is refused.
  EXPECT_FALSE(appendText(unterminated, "", 4));
  EXPECT_EQ(std::string(unterminated, 4), "WXYZ");
}

}  // namespace
}  // namespace kestan
