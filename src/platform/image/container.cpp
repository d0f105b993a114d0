#include "platform/image/container.h"

namespace kestan::image {

#define KESTAN_CONTAINER(name) const ContainerFormat& name##Container();
#include "platform/image/container_list.h"
#undef KESTAN_CONTAINER

std::shared_ptr<const ImageSource> openContainer(std::shared_ptr<const ImageSource> file,
                                                 std::string& error) {
  const ContainerFormat* const formats[] = {
#define KESTAN_CONTAINER(name) &name##Container(),
#include "platform/image/container_list.h"
#undef KESTAN_CONTAINER
      nullptr};
  for (const ContainerFormat* format : formats) {
    if (format == nullptr) break;
    if (format->recognise(*file)) return format->open(std::move(file), error);
  }
  return file;
}

}  // namespace kestan::image
