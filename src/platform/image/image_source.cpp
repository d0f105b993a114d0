/*
 * Serves byte ranges of an image, cut at its end. File reads land in the caller's ReadBuffer, so a
 * returned span holds only until that buffer's next use. Memory reads return views of the image
 * itself and leave the buffer alone.
 */
#include "platform/image/image_source.h"

#include <algorithm>
#include <cstring>

namespace kestan::image {

// Growing drops the old contents instead of copying them, and pointers from earlier calls dangle.
std::uint8_t* ReadBuffer::reserve(std::size_t size) {
  // A buffer moved from keeps its capacity figure but no memory.
  if (size > capacity_ || data_ == nullptr) {
    data_.reset(new std::uint8_t[size]);
    capacity_ = size;
  }
  return data_.get();
}

std::span<const std::uint8_t> FileSource::read(std::uint64_t offset, std::size_t count,
                                               ReadBuffer& buffer) const {
  std::uint8_t* out = buffer.reserve(count);
  return {out, readInto(offset, count, out)};
}

std::size_t FileSource::readInto(std::uint64_t offset, std::size_t count, std::uint8_t* out) const {
  if (offset >= size_) return 0;
  // Subtracting cannot overflow as offset + count could: size 1000, offset 900, count 200 gives
  // 100.
  if (count > size_ - offset) count = static_cast<std::size_t>(size_ - offset);
  std::size_t done = 0;
  while (done < count) {
    const std::size_t got = readAt(offset + done, count - done, out + done);
    // Without this stop a failing read would repeat forever.
    if (got == 0) break;
    done += got;
  }
  return done;
}

std::span<const std::uint8_t> MemoryImage::read(std::uint64_t offset, std::size_t count,
                                                ReadBuffer&) const {
  if (offset >= bytes_.size()) return {};
  return bytes_.subspan(offset, std::min<std::uint64_t>(count, bytes_.size() - offset));
}

std::size_t MemoryImage::readInto(std::uint64_t offset, std::size_t count,
                                  std::uint8_t* out) const {
  ReadBuffer unused;
  const std::span<const std::uint8_t> got = read(offset, count, unused);
  // An empty span may hold a null pointer, which memcpy must not get even for zero bytes.
  if (!got.empty()) std::memcpy(out, got.data(), got.size());
  return got.size();
}

}  // namespace kestan::image
