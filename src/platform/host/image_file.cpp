#include "platform/host/image_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <memory>

#include "dates/local_offsets.h"
#include "platform/host/host_drive.h"
#include "platform/image/image_source.h"
#include "platform/volumes/image_volumes.h"

namespace kestan {

namespace {

// An image file opened read-only and read with pread, piece by piece. The descriptor is
// closed with the image.
class FileImage final : public image::FileSource {
 public:
  FileImage(int fd, std::uint64_t size) : FileSource(size), fd_(fd) {}
  ~FileImage() override { ::close(fd_); }
  FileImage(const FileImage&) = delete;
  FileImage& operator=(const FileImage&) = delete;

 private:
  std::size_t readAt(std::uint64_t offset, std::size_t count, std::uint8_t* out) const override {
    while (true) {
      const ssize_t got = ::pread(fd_, out, count, static_cast<off_t>(offset));
      if (got < 0 && errno == EINTR) continue;
      return got > 0 ? static_cast<std::size_t>(got) : 0;
    }
  }

  // The kernel reads the range into its cache in the background.
  void willNeed(std::uint64_t offset, std::uint64_t count) const override {
    if (offset >= size() || count == 0) return;
    count = std::min(count, size() - offset);
    ::posix_fadvise(fd_, static_cast<off_t>(offset), static_cast<off_t>(count),
                    POSIX_FADV_WILLNEED);
  }

  int fd_;
};

// The size of the regular file or block device open on fd; false with the reason in error for
// any other kind of file.
bool imageSize(int fd, const std::string& imagePath, std::uint64_t& size, std::string& error) {
  struct stat status;
  if (::fstat(fd, &status) != 0) {
    error = "cannot read " + imagePath + ": " + std::strerror(errno);
    return false;
  }
  if (S_ISREG(status.st_mode)) {
    size = status.st_size > 0 ? static_cast<std::uint64_t>(status.st_size) : 0;
  } else if (S_ISBLK(status.st_mode)) {
    const off_t end = ::lseek(fd, 0, SEEK_END);
    size = end > 0 ? static_cast<std::uint64_t>(end) : 0;
  } else {
    error = imagePath + " is not a regular file";
    return false;
  }
  if (size == 0) {
    error = imagePath + " is empty";
    return false;
  }
  return true;
}

// The image file opened for reading: without waiting, so that a FIFO or a device swapped in
// for the file after it was looked at opens at once and is then refused; the descriptor's
// reads then wait as usual.
std::shared_ptr<const image::FileSource> openFileSource(const std::string& imagePath,
                                                        std::string& error) {
  const int fd = ::open(imagePath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    error = "cannot open " + imagePath + ": " + std::strerror(errno);
    return nullptr;
  }
  std::uint64_t size = 0;
  if (!imageSize(fd, imagePath, size, error)) {
    ::close(fd);
    return nullptr;
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return std::make_shared<FileImage>(fd, size);
}

}  // namespace

std::unique_ptr<DriveBackend> openImageFile(const std::string& imagePath, int partition,
                                            std::string& error) {
  std::shared_ptr<const image::FileSource> file = openFileSource(imagePath, error);
  if (file == nullptr) return nullptr;
  // The other files of a chained image (a parent, a backing file, an extent) open the same way.
  const image::FileOpener openOther = [](const std::string& path, std::string& reason)
      -> std::shared_ptr<const image::ImageSource> { return openFileSource(path, reason); };
  auto drive =
      openImageVolume(std::move(file), imagePath, openOther, partition, error, hostLocalFields);
  if (!drive) error = imagePath + ": " + error;
  return drive;
}

}  // namespace kestan
