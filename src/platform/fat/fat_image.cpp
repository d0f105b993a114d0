/*
 * Turns an image file into a drive by handing its bytes to openFatStorage. The file is mapped
 * read-only when mmap succeeds and otherwise read whole into a buffer. Either way a shared_ptr
 * that owns the memory goes along with the bytes, so they outlive this call while the descriptor
 * is closed on return. The failures handled here give a null pointer and a message that names the
 * image.
 */
#include "platform/fat/fat_image.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

namespace kestan {

namespace {

// Closes a file descriptor when it goes out of scope.
struct FileCloser {
  int fd;
  ~FileCloser() { ::close(fd); }
};

// Reads the whole file, for files that cannot be mapped. Returns 0 or an errno value.
int readWhole(int fd, std::vector<std::uint8_t>& buffer) {
  // pread may deliver less than was asked: with 100 bytes wanted and 60 delivered, the next call
  // asks for 40 from offset 60.
  std::size_t done = 0;
  while (done < buffer.size()) {
    const ssize_t got =
        ::pread(fd, buffer.data() + done, buffer.size() - done, static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return errno;
    if (got == 0) return EIO;  // the file shrank while being read
    done += static_cast<std::size_t>(got);
  }
  return 0;
}

}  // namespace

std::unique_ptr<DriveBackend> openFatImage(const std::string& imagePath, int partition,
                                           std::string& error) {
  const int fd = ::open(imagePath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = "cannot open " + imagePath + ": " + std::strerror(errno);
    return nullptr;
  }
  FileCloser closer{fd};
  struct stat status;
  if (::fstat(fd, &status) != 0) {
    error = "cannot read " + imagePath + ": " + std::strerror(errno);
    return nullptr;
  }
  if (!S_ISREG(status.st_mode)) {
    error = imagePath + " is not a regular file";
    return nullptr;
  }
  if (status.st_size <= 0) {
    error = imagePath + " is empty";
    return nullptr;
  }
  // Where size_t has 32 bits, the cast below would silently cut a larger size.
  if (static_cast<std::uintmax_t>(status.st_size) > SIZE_MAX) {
    error = imagePath + " is too large to read";
    return nullptr;
  }
  const auto size = static_cast<std::size_t>(status.st_size);

  void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  if (mapped != MAP_FAILED) {
    // munmap needs the length again, so the deleter carries it. A mapping stays valid after its
    // descriptor is closed.
    std::shared_ptr<const void> mapping(
        mapped, [size](const void* address) { ::munmap(const_cast<void*>(address), size); });
    const std::span<const std::uint8_t> bytes(static_cast<const std::uint8_t*>(mapped), size);
    auto drive = openFatStorage(bytes, partition, error, std::move(mapping));
    if (!drive) error = imagePath + ": " + error;
    return drive;
  }

  std::shared_ptr<std::vector<std::uint8_t>> buffer;
  try {
    buffer = std::make_shared<std::vector<std::uint8_t>>(size);
  } catch (const std::bad_alloc&) {
    error = "not enough memory to read " + imagePath;
    return nullptr;
  }
  if (const int failure = readWhole(fd, *buffer); failure != 0) {
    error = "cannot read " + imagePath + ": " + std::strerror(failure);
    return nullptr;
  }
  const std::span<const std::uint8_t> bytes(buffer->data(), buffer->size());
  // Moving the shared_ptr hands over ownership without moving the vector's storage, so bytes still
  // points at it.
  auto drive = openFatStorage(bytes, partition, error, std::move(buffer));
  if (!drive) error = imagePath + ": " + error;
  return drive;
}

}  // namespace kestan
