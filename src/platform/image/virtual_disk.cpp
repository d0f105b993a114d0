#include "platform/image/virtual_disk.h"

#include <cstring>

#include "platform/image/container.h"
#include "platform/image/qcow2.h"
#include "platform/image/vdi.h"
#include "platform/image/vhd.h"
#include "platform/image/vmdk.h"

namespace kestan::image {

std::shared_ptr<const ImageSource> openLayer(std::shared_ptr<const ImageSource> file,
                                             const std::string& path, ChainState& chain,
                                             std::string& refusal) {
  std::uint8_t start[512] = {};
  const std::size_t got = file->readInto(0, sizeof start, start);
  std::uint8_t end[512] = {};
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
  chain.paths.push_back(besidePath(path, path.substr(folderOf(path).size())));
  return openLayer(std::move(file), path, chain, refusal);
}

}  // namespace kestan::image
