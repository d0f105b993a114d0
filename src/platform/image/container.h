// Containers: image files that hold a virtual disk in a layout of their own. The first step of
// opening an image recognises the container and wraps the file in a shim, an ImageSource that
// presents the virtual disk's bytes; a raw image needs none and is read as it is.
//
// A container format is one file in this folder that defines
//     const ContainerFormat& NAMEContainer();
// and one line KESTAN_CONTAINER(NAME) in container_list.h.
//
// Some containers are a chain of files: a differencing disk over its parent, an overlay over
// its backing file, a descriptor over its extents. The image layer never opens a file itself:
// the machine hands the pipeline a FileOpener, and a container opens the other files of its
// chain through it (openInChain in virtual_disk_parts.h), by paths it takes from the image.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/image/image_source.h"

namespace kestan::image {

// Opens another file of the same disk (a parent, a backing file, an extent) read-only, by its
// path; returns nullptr with a one-line reason in error when it cannot.
using FileOpener =
    std::function<std::shared_ptr<const ImageSource>(const std::string& path, std::string& error)>;

// A chain of images as it is opened: the machine's opener and the paths opened so far, so
// that a chain that comes back to an image it passed is refused instead of followed forever.
struct ChainState {
  const FileOpener& open;
  std::vector<std::string> paths;  // lexically normalised, the first image first
};

struct ContainerFormat {
  const char* name;
  // Whether file is in this format (its signature, usually in the first or last sector).
  bool (*recognise)(const ImageSource& file);
  // The virtual disk over file, which was opened from path: a shim whose size() is the
  // disk's size and whose reads give the disk's bytes (unallocated parts read as zeros). The
  // other files of its chain open through chain. nullptr with a one-line reason in error
  // when the container is damaged or uses what the shim cannot read.
  std::shared_ptr<const ImageSource> (*open)(std::shared_ptr<const ImageSource> file,
                                             const std::string& path, ChainState& chain,
                                             std::string& error);
};

// The disk that file (opened from path) holds: the shim of the first registered container
// that recognises file, or file itself when none does (a raw image). The files of its chain
// open through open. nullptr, with the reason in error as one line (control bytes of names
// taken from the image shown as '?', a long reason cut), when the container recognised
// cannot be read.
std::shared_ptr<const ImageSource> openContainer(std::shared_ptr<const ImageSource> file,
                                                 const std::string& path, const FileOpener& open,
                                                 std::string& error);

// The same for an image that has no files beside it (one held in memory): a container that
// names another file is refused, as that file cannot be opened.
std::shared_ptr<const ImageSource> openContainer(std::shared_ptr<const ImageSource> file,
                                                 std::string& error);

// One more file of a chain being opened (a backing file that may itself be a container):
// recognised and opened as openContainer does, through the same chain.
std::shared_ptr<const ImageSource> openContainerInChain(std::shared_ptr<const ImageSource> file,
                                                        const std::string& path, ChainState& chain,
                                                        std::string& error);

}  // namespace kestan::image
