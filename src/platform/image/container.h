// Containers: image files that hold a virtual disk in a layout of their own. The first step of
// opening an image recognises the container and wraps the file in a shim, an ImageSource that
// presents the virtual disk's bytes; a raw image needs none and is read as it is.
//
// A container format is one file in this folder that defines
//     const ContainerFormat& NAMEContainer();
// and one line KESTAN_CONTAINER(NAME) in container_list.h.
#pragma once

#include <memory>
#include <string>

#include "platform/image/image_source.h"

namespace kestan::image {

struct ContainerFormat {
  const char* name;
  // Whether file is in this format (its signature, usually in the first or last sector).
  bool (*recognise)(const ImageSource& file);
  // The virtual disk over file: a shim whose size() is the disk's size and whose reads give
  // the disk's bytes (unallocated parts read as zeros). nullptr with a one-line reason in
  // error when the container is damaged or uses what the shim cannot read.
  std::shared_ptr<const ImageSource> (*open)(std::shared_ptr<const ImageSource> file,
                                             std::string& error);
};

// The disk that file holds: the shim of the first registered container that recognises
// file, or file itself when none does (a raw image). nullptr, with the reason in error, when
// the container recognised cannot be read.
std::shared_ptr<const ImageSource> openContainer(std::shared_ptr<const ImageSource> file,
                                                 std::string& error);

}  // namespace kestan::image
