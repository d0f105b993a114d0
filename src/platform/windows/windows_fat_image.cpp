#include "platform/windows/windows_fat_image.h"

#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "dates/local_offsets.h"
#include "platform/image/image_source.h"
#include "platform/volumes/image_volumes.h"
#include "platform/windows/windows_drive.h"

namespace kestan {

namespace {

// The most one ReadFile call is asked for: its count is a DWORD, and smaller calls keep a
// huge read from tying up the file for long.
constexpr std::size_t maxReadChunk = std::size_t{1} << 30;

// An image file opened read-only and read piece by piece, each read at an explicit offset.
// The file pointer is never relied on, so reads from several threads at once (each with its
// own buffer; the system takes the calls on a synchronous handle one at a time) do not disturb
// one another. The handle is closed with the image.
class HandleImage final : public image::FileSource {
 public:
  HandleImage(HANDLE file, std::uint64_t size) : FileSource(size), file_(file) {}
  ~HandleImage() override { CloseHandle(file_); }
  HandleImage(const HandleImage&) = delete;
  HandleImage& operator=(const HandleImage&) = delete;

 private:
  std::size_t readAt(std::uint64_t offset, std::size_t count, std::uint8_t* out) const override {
    const DWORD chunk = static_cast<DWORD>(count < maxReadChunk ? count : maxReadChunk);
    OVERLAPPED where{};
    where.Offset = static_cast<DWORD>(offset);
    where.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD got = 0;
    if (!ReadFile(file_, out, chunk, &got, &where)) return 0;
    return got;
  }

  HANDLE file_;
};

// The local calendar time of seconds since 1970, as the system's zone gives it.
bool localFieldsOf(std::int64_t seconds, LocalFields& fields) {
  // FILETIME counts 100-nanosecond steps from 1601.
  constexpr std::int64_t from1601 = 11644473600;
  if (seconds < -from1601 || seconds > INT64_MAX / 10000000 - from1601) return false;
  return localFieldsOfFileTime(static_cast<std::uint64_t>(seconds + from1601) * 10000000, fields);
}

// The system's text for an error code, without the line end and full stop it comes with.
std::string systemMessage(DWORD code) {
  char text[512];
  DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                code, 0, text, sizeof text, nullptr);
  while (length > 0 && (text[length - 1] == '\r' || text[length - 1] == '\n' ||
                        text[length - 1] == '.' || text[length - 1] == ' ')) {
    --length;
  }
  if (length == 0) return "error " + std::to_string(code);
  return std::string(text, length);
}

// Opens the file read-only for piece-by-piece reading: the image, or another file of its
// chain (a parent, a backing file, an extent).
std::shared_ptr<const image::ImageSource> openHandleImage(const std::string& imagePath,
                                                          std::string& error) {
  // Others may go on reading, writing or deleting the file: nothing here writes to it, and
  // its bytes are read as they are needed rather than held.
  HANDLE file = CreateFileA(imagePath.c_str(), GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    error = "cannot open " + imagePath + ": " + systemMessage(GetLastError());
    return nullptr;
  }
  LARGE_INTEGER fileSize;
  if (GetFileType(file) != FILE_TYPE_DISK || !GetFileSizeEx(file, &fileSize)) {
    CloseHandle(file);
    error = imagePath + " is not a regular file";
    return nullptr;
  }
  if (fileSize.QuadPart <= 0) {
    CloseHandle(file);
    error = imagePath + " is empty";
    return nullptr;
  }
  return std::make_shared<HandleImage>(file, static_cast<std::uint64_t>(fileSize.QuadPart));
}

}  // namespace

std::unique_ptr<DriveBackend> openWindowsFatImage(const std::string& imagePath, int partition,
                                                  std::string& error) {
  auto image = openHandleImage(imagePath, error);
  if (!image) return nullptr;
  const image::FileOpener openOther = openHandleImage;
  // The other files of a chain are named relative to the image's folder, which the image
  // layer finds at the last '/': the system takes '/' for '\\' in the paths it opens.
  std::string chainPath = imagePath;
  std::replace(chainPath.begin(), chainPath.end(), '\\', '/');
  auto drive =
      openImageVolume(std::move(image), chainPath, openOther, partition, error, localFieldsOf);
  if (!drive) error = imagePath + ": " + error;
  return drive;
}

}  // namespace kestan
