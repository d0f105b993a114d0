#include "platform/windows/windows_fat_image.h"

#include <windows.h>

#include <cstdint>
#include <new>
#include <span>
#include <vector>

#include "platform/fat/fat_image.h"

namespace kestan {

namespace {

// The image file's mapping, with the file handle that keeps writers out while it lasts.
struct MappedImage {
  HANDLE file;
  void* view;
  MappedImage(HANDLE file, void* view) : file(file), view(view) {}
  MappedImage(const MappedImage&) = delete;
  MappedImage& operator=(const MappedImage&) = delete;
  ~MappedImage() {
    UnmapViewOfFile(view);
    CloseHandle(file);
  }
};

// Closes a handle when it goes out of scope.
struct HandleCloser {
  HANDLE handle;
  ~HandleCloser() {
    if (handle != nullptr && handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
  }
};

HANDLE openForReading(const std::string& path, DWORD sharing) {
  return CreateFileA(path.c_str(), GENERIC_READ, sharing, nullptr, OPEN_EXISTING,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}

// The whole file read into memory, or nullptr.
std::shared_ptr<std::vector<std::uint8_t>> readWhole(HANDLE file, std::size_t size) {
  std::shared_ptr<std::vector<std::uint8_t>> buffer;
  try {
    buffer = std::make_shared<std::vector<std::uint8_t>>(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  std::size_t done = 0;
  while (done < size) {
    DWORD chunk = size - done > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size - done);
    DWORD got = 0;
    if (!ReadFile(file, buffer->data() + done, chunk, &got, nullptr) || got == 0) return nullptr;
    done += got;
  }
  return buffer;
}

}  // namespace

std::unique_ptr<DriveBackend> openWindowsFatImage(const std::string& imagePath, int partition,
                                                  std::string& error) {
  // Shared for reading only, so that nobody writes to the bytes while they are mapped.
  bool mayMap = true;
  HANDLE file = openForReading(imagePath, FILE_SHARE_READ);
  if (file == INVALID_HANDLE_VALUE && GetLastError() == ERROR_SHARING_VIOLATION) {
    mayMap = false;
    file = openForReading(imagePath, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
  }
  if (file == INVALID_HANDLE_VALUE) {
    error = "cannot open " + imagePath;
    return nullptr;
  }
  HandleCloser fileCloser{file};
  LARGE_INTEGER fileSize;
  if (GetFileType(file) != FILE_TYPE_DISK || !GetFileSizeEx(file, &fileSize)) {
    error = imagePath + " is not a regular file";
    return nullptr;
  }
  if (fileSize.QuadPart <= 0) {
    error = imagePath + " is empty";
    return nullptr;
  }
  if (static_cast<std::uint64_t>(fileSize.QuadPart) > SIZE_MAX) {
    error = imagePath + " is too large to read";
    return nullptr;
  }
  const auto size = static_cast<std::size_t>(fileSize.QuadPart);

  if (mayMap) {
    HANDLE mapping = CreateFileMappingA(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
    if (mapping != nullptr) {
      HandleCloser mappingCloser{mapping};
      void* view = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0);
      if (view != nullptr) {
        std::shared_ptr<const MappedImage> storage(new MappedImage(file, view));
        fileCloser.handle = nullptr;  // the mapping owns it now
        std::span<const std::uint8_t> bytes(static_cast<const std::uint8_t*>(view), size);
        auto drive = openFatStorage(bytes, partition, error, std::move(storage));
        if (!drive) error = imagePath + ": " + error;
        return drive;
      }
    }
  }

  std::shared_ptr<std::vector<std::uint8_t>> buffer = readWhole(file, size);
  if (buffer == nullptr) {
    error = "cannot read " + imagePath;
    return nullptr;
  }
  std::span<const std::uint8_t> bytes(buffer->data(), buffer->size());
  auto drive = openFatStorage(bytes, partition, error, std::move(buffer));
  if (!drive) error = imagePath + ": " + error;
  return drive;
}

}  // namespace kestan
