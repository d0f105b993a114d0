#include "platform/host/image_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>

#include "platform/exfat/exfat_drive.h"
#include "platform/fat/fat_drive.h"
#include "platform/fat/fat_volume.h"
#include "platform/image/image_source.h"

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

  int fd_;
};

}  // namespace

std::unique_ptr<DriveBackend> openFatImage(const std::string& imagePath, int partition,
                                           std::string& error) {
  const int fd = ::open(imagePath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = "cannot open " + imagePath + ": " + std::strerror(errno);
    return nullptr;
  }
  struct stat status;
  if (::fstat(fd, &status) != 0) {
    error = "cannot read " + imagePath + ": " + std::strerror(errno);
    ::close(fd);
    return nullptr;
  }
  if (!S_ISREG(status.st_mode)) {
    error = imagePath + " is not a regular file";
    ::close(fd);
    return nullptr;
  }
  if (status.st_size <= 0) {
    error = imagePath + " is empty";
    ::close(fd);
    return nullptr;
  }
  auto image = std::make_shared<FileImage>(fd, static_cast<std::uint64_t>(status.st_size));
  // An exFAT volume where the FAT reader would find its boot sector refused.
  auto drive = exfat::openExfatSource(image, partition, error);
  if (!drive && error.empty()) drive = fat::openFatSource(std::move(image), partition, error);
  if (!drive) error = imagePath + ": " + error;
  return drive;
}

}  // namespace kestan
