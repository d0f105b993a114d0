// VHDX images are recognised and refused with the way out: their log and metadata regions are
// not read.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "platform/image/container.h"
#include "platform/image/virtual_disk_parts.h"

namespace kestan::image {

namespace {

bool recogniseVhdx(const ImageSource& file) {
  std::uint8_t magic[8] = {};
  return file.readInto(0, sizeof magic, magic) == sizeof magic &&
         std::memcmp(magic, "vhdxfile", 8) == 0;
}

std::shared_ptr<const ImageSource> openVhdx(std::shared_ptr<const ImageSource>,
                                            const std::string& path, ChainState&,
                                            std::string& refusal) {
  refusal = "VHDX image: not read; " + convertAdvice(path);
  return nullptr;
}

}  // namespace

const ContainerFormat& vhdxContainer() {
  static constexpr ContainerFormat format{"VHDX", recogniseVhdx, openVhdx};
  return format;
}

}  // namespace kestan::image
