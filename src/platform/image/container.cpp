#include "platform/image/container.h"

#include "platform/image/virtual_disk_parts.h"

namespace kestan::image {

#define KESTAN_CONTAINER(name) const ContainerFormat& name##Container();
#include "platform/image/container_list.h"
#undef KESTAN_CONTAINER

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
    std::size_t cut = maxRefusalBytes;
    while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
    line = line.substr(0, cut) + "...";
  }
  return line;
}

}  // namespace

std::shared_ptr<const ImageSource> openContainerInChain(std::shared_ptr<const ImageSource> file,
                                                        const std::string& path, ChainState& chain,
                                                        std::string& error) {
  const ContainerFormat* const formats[] = {
#define KESTAN_CONTAINER(name) &name##Container(),
#include "platform/image/container_list.h"
#undef KESTAN_CONTAINER
      nullptr};
  for (const ContainerFormat* format : formats) {
    if (format == nullptr) break;
    if (format->recognise(*file)) return format->open(std::move(file), path, chain, error);
  }
  return file;
}

std::shared_ptr<const ImageSource> openContainer(std::shared_ptr<const ImageSource> file,
                                                 const std::string& path, const FileOpener& open,
                                                 std::string& error) {
  ChainState chain{open, {}};
  chain.paths.push_back(besidePath(path, path.substr(folderOf(path).size())));
  auto disk = openContainerInChain(std::move(file), path, chain, error);
  if (disk == nullptr) error = oneLine(error);
  return disk;
}

std::shared_ptr<const ImageSource> openContainer(std::shared_ptr<const ImageSource> file,
                                                 std::string& error) {
  const FileOpener none = [](const std::string& path,
                             std::string& reason) -> std::shared_ptr<const ImageSource> {
    reason = "cannot open " + path + ": an image in memory has no files beside it";
    return nullptr;
  };
  return openContainer(std::move(file), "image", none, error);
}

}  // namespace kestan::image
