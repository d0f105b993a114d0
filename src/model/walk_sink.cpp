/*
 * Works out the closing figures of a drive from an area's end record, and writes the lines for a
 * path that cannot be resolved. Figures keep their defaults, with the known flags false, where the
 * data they need is not there.
 */
#include "model/walk_sink.h"

#include <limits>

namespace kestan {

namespace {

// a * b - c, held to the 64-bit range; a and b are not negative.
std::int64_t productLess(std::int64_t a, std::int64_t b, std::int64_t c) {
  // The product is formed in 128 bits, so the limits below are applied to the true result and not
  // to one that has already overflowed.
  const __int128 value = static_cast<__int128>(a) * b - c;
  if (value > std::numeric_limits<std::int64_t>::max()) {
    return std::numeric_limits<std::int64_t>::max();
  }
  if (value < std::numeric_limits<std::int64_t>::min()) {
    return std::numeric_limits<std::int64_t>::min();
  }
  return static_cast<std::int64_t>(value);
}

// A plain cast would turn a count above the signed maximum negative, and productLess needs
// operands that are not negative.
std::int64_t clampCount(std::uint64_t count) {
  constexpr auto largest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(count > largest ? largest : count);
}

}  // namespace

VolumeFigures volumeFigures(const AreaEnd& end) {
  VolumeFigures figures;
  const DiskSpace* space = end.space;
  if (space == nullptr) return figures;
  const std::int64_t clusterBytes = end.totals.clusterBytes;
  figures.spaceKnown = true;
  figures.freeBytes = productLess(clampCount(space->freeClusters), clusterBytes, 0);
  if (!space->totalClustersKnown || !end.coversWholeVolume) return figures;
  const std::int64_t usedClusters =
      clampCount(space->totalClusters) - clampCount(space->freeClusters);
  figures.differenceKnown = true;
  // With 1000 clusters of 4096 bytes, 400 of them free, 2,457,600 bytes are in use; if the walk
  // accounted for 2,400,000, the difference is 57,600.
  figures.difference = productLess(usedClusters, clusterBytes, end.totals.allocatedBytes);
  return figures;
}

void writeUnresolvedPath(DosServices& dos, const char* pathSpec) {
  dos.writeLine(pathSpec);
  dos.writeLine("Invalid file specification");
}

}  // namespace kestan
