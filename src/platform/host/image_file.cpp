#include "platform/host/image_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <memory>

#include "platform/common/drive_mappings.h"
#include "platform/fat/fat_drive.h"
#include "platform/fat/fat_volume.h"
#include "platform/image/image_source.h"
#include "platform/iso9660/el_torito.h"
#include "platform/iso9660/iso_drive.h"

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

bool localFieldsOf(std::int64_t seconds, LocalFields& fields) {
  std::tm parts{};
  std::time_t value = static_cast<std::time_t>(seconds);
  if (localtime_r(&value, &parts) == nullptr) return false;
  fields = {parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday,
            parts.tm_hour,        parts.tm_min,     parts.tm_sec};
  return true;
}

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
  if (partition == bootImagePartition) {
    const std::uint64_t size = image->size();
    std::shared_ptr<const image::ImageSource> boot =
        iso9660::openBootImage(std::move(image), 0, size, error);
    auto drive = boot ? fat::openFatSource(std::move(boot), 0, error) : nullptr;
    if (!drive) error = imagePath + "@boot: " + error;
    return drive;
  }
  // A CD image (ISO 9660, or raw sectors of one) has no FAT boot sector; a bare FAT volume
  // that happens to read "CD001" at sector 16 stays a FAT volume.
  if (partition == 0 && iso9660::probeIso(*image, 0, image->size())) {
    fat::VolumeLayout layout;
    std::string notFat;
    if (!fat::readBootSector(*image, 0, 0, layout, notFat)) {
      const std::uint64_t size = image->size();
      auto drive = iso9660::openIso(std::move(image), 0, size, localFieldsOf, error);
      if (!drive) error = imagePath + ": " + error;
      return drive;
    }
  }
  auto drive = fat::openFatSource(std::move(image), partition, error);
  if (!drive) error = imagePath + ": " + error;
  return drive;
}

}  // namespace kestan
