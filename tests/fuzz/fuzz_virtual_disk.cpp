// Fuzz target: the virtual-disk containers. The input is an image file; its magic picks the
// format (VHD, VHDX, VDI, VMDK sparse extent or descriptor, qcow2, or raw). Every other file
// the image names (a parent, a backing file, an extent) opens as the same input, so chains,
// loops and descriptors over extents are all reached. An image that opens is read in pieces:
// its first megabyte, pieces spread over the whole disk, its last bytes, and a read that runs
// past its end; then the volume search looks for a volume on it and the file system that takes one opens it.
//
// Besides the sanitizers' findings, the target stops when a read returns more than it was
// asked for, or reaches past the disk's end.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/image/container.h"
#include "platform/image/image_source.h"
#include "platform/image/volume_search.h"
#include "platform/volumes/image_volumes.h"

namespace {

using kestan::image::ImageSource;
using kestan::image::MemoryImage;
using kestan::image::ReadBuffer;

void readChecked(const ImageSource& disk, std::uint64_t offset, std::size_t count,
                 std::vector<std::uint8_t>& out) {
  out.resize(count);
  const std::size_t got = disk.readInto(offset, count, out.data());
  if (got > count) std::abort();
  if (got > 0 && (offset >= disk.size() || got > disk.size() - offset)) std::abort();
  ReadBuffer buffer;
  const std::span<const std::uint8_t> piece = disk.read(offset, count, buffer);
  if (piece.size() > count) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  auto file = std::make_shared<MemoryImage>(input);
  const kestan::image::FileOpener open =
      [input](const std::string&, std::string&) -> std::shared_ptr<const ImageSource> {
    return std::make_shared<MemoryImage>(input);
  };
  std::string refusal;
  auto disk = kestan::image::openContainer(file, "dir/image", open, refusal);
  if (!disk) {
    if (refusal.empty() || refusal.find('\n') != std::string::npos) std::abort();
    return 0;
  }
  std::vector<std::uint8_t> piece;
  const std::uint64_t total = disk->size();
  for (std::uint64_t at = 0; at < total && at < (1u << 20); at += 65536) {
    readChecked(*disk, at, 65536, piece);
  }
  for (int i = 1; i < 32; ++i) readChecked(*disk, total / 32 * i + i * 7, 4096, piece);
  if (total >= 4096) readChecked(*disk, total - 4096, 4096, piece);
  readChecked(*disk, total, 512, piece);
  readChecked(*disk, total > 100 ? total - 100 : 0, 4096, piece);

  kestan::image::FoundVolume found;
  std::string error;
  const auto fileSystems = kestan::registeredFileSystems();
  if (kestan::image::findVolume(*disk, 0, fileSystems, found, error)) {
    found.fileSystem->open(disk, found.range, kestan::universalFields, error);
  }
  return 0;
}
