/*
 * Picks the reader for a disk image from its first and last 512 bytes, and gives back the file
 * itself when nothing in them is recognised. openVirtualDisk starts a chain that holds the image's
 * own path, then openLayer passes that chain to the format's opener. A null result has its reason
 * in refusal, which openVirtualDisk turns into one bounded line.
 */
#include "platform/image/virtual_disk.h"

#include <cstring>

#include "platform/image/container.h"
#include "platform/image/qcow2.h"
#include "platform/image/vdi.h"
#include "platform/image/vhd.h"
#include "platform/image/vmdk.h"

namespace kestan::image {

namespace {

// The most of a refusal that is shown: names from an image can be long.
constexpr std::size_t maxRefusalBytes = 1000;

// A refusal as one line: names taken from an image may hold any byte, so control bytes become
// "?", and a refusal too long is cut (at a character's start) with "...".
std::string oneLine(const std::string& text) {
  std::string line;
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    line += byte < 0x20 || byte == 0x7F ? '?' : c;
  }
  if (line.size() > maxRefusalBytes) {
    // line[cut] is the first byte to be dropped. While it is a UTF-8 continuation byte the cut
    // moves back: a three-byte character at 998 to 1000 moves it from 1000 to 998.
    std::size_t cut = maxRefusalBytes;
    while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
    line = line.substr(0, cut) + "...";
  }
  return line;
}

}  // namespace

std::shared_ptr<const ImageSource> openLayer(std::shared_ptr<const ImageSource> file,
                                             const std::string& path, ChainState& chain,
                                             std::string& refusal) {
  std::uint8_t start[512] = {};
  const std::size_t got = file->readInto(0, sizeof start, start);
  std::uint8_t end[512] = {};
  // The size is tested first, since size() - 512 would wrap round for a shorter file.
  const bool haveEnd = file->size() >= sizeof end &&
                       file->readInto(file->size() - sizeof end, sizeof end, end) == sizeof end;

  if (got >= 8 && std::memcmp(start, "vhdxfile", 8) == 0) {
    refusal = "VHDX image: not read; " + convertAdvice(path);
    return nullptr;
  }
  if ((got >= 8 && std::memcmp(start, "conectix", 8) == 0) ||
      (haveEnd && std::memcmp(end, "conectix", 8) == 0)) {
    return openVhd(std::move(file), path, chain, refusal);
  }
  if (got >= 4 && std::memcmp(start, "QFI\xFB", 4) == 0) {
    return openQcow2(std::move(file), path, chain, refusal);
  }
  if (got >= 4 && (std::memcmp(start, "KDMV", 4) == 0 || std::memcmp(start, "COWD", 4) == 0)) {
    return openVmdk(std::move(file), path, chain, refusal);
  }
  if (looksLikeVmdkDescriptor(start, got)) return openVmdk(std::move(file), path, chain, refusal);
  if (got >= 0x48 && read32(start + 0x40) == 0xBEDA107F) {
    return openVdi(std::move(file), path, chain, refusal);
  }
  return file;
}

std::shared_ptr<const ImageSource> openVirtualDisk(std::shared_ptr<const ImageSource> file,
                                                   const std::string& path, const FileOpener& open,
                                                   std::string& refusal) {
  ChainState chain{open, {}};
  // The name is split off and joined again so that the path is stored normalised, the form
  // openInChain compares: "a/./b.vhd" is kept as "a/b.vhd".
  chain.paths.push_back(besidePath(path, path.substr(folderOf(path).size())));
  auto disk = openLayer(std::move(file), path, chain, refusal);
  if (!disk) refusal = oneLine(refusal);
  return disk;
}

}  // namespace kestan::image
