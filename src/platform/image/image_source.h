// Where the bytes of a disk image come from: the whole image held in memory, or a file read
// piece by piece into small buffers by the machine's own image opener. Nothing here writes to
// an image, and no read reaches past its end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>

namespace kestan::image {

// Memory that a read from a file lands in, reused from one read to the next. Its contents are
// left uninitialised until a read fills them.
class ReadBuffer {
 public:
  std::uint8_t* reserve(std::size_t size);

 private:
  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t capacity_ = 0;
};

// Where the image's bytes come from. Reads never write to the image.
class ImageSource {
 public:
  virtual ~ImageSource() = default;
  virtual std::uint64_t size() const = 0;
  // The whole image when it is held in memory, or an empty span when it is read piece by
  // piece.
  virtual std::span<const std::uint8_t> bytes() const = 0;
  // Up to count bytes from offset: the bytes themselves when the image is in memory, or a copy
  // in buffer. Shorter than count at the image's end or where reading fails.
  virtual std::span<const std::uint8_t> read(std::uint64_t offset, std::size_t count,
                                             ReadBuffer& buffer) const = 0;
  // Copies up to count bytes from offset to out; returns how many it could.
  virtual std::size_t readInto(std::uint64_t offset, std::size_t count,
                               std::uint8_t* out) const = 0;

  // Read-ahead hints, which change when bytes are fetched, never what a read returns.
  // The bytes from offset will be read soon: the source may start fetching them from the
  // storage under it (a file's pages into the kernel's cache). By default nothing is done.
  virtual void willNeed(std::uint64_t /*offset*/, std::uint64_t /*count*/) const {}
  // The bytes from offset will be read over and over for as long as the image is read (a
  // volume's table of clusters): a source that keeps some of what it reads costly (a
  // compressed disk's inflated chunks) may keep them before bytes read once. By default
  // nothing is done.
  virtual void willReread(std::uint64_t /*offset*/, std::uint64_t /*count*/) const {}
  // Whether its reads cost more than fetching the bytes (a compressed disk inflates them), as
  // far as the reads so far have shown: read-ahead then spreads them over several threads and
  // waits for them rather than reading the same again. By default false.
  virtual bool costlyReads() const { return false; }
};

// An image read from a file piece by piece: the machine supplies one read at an offset, and
// reads are cut at the image's end and repeated over short reads here. Safe to use from several
// threads at once when readAt is (each caller brings its own buffer).
class FileSource : public ImageSource {
 public:
  explicit FileSource(std::uint64_t size) : size_(size) {}
  std::uint64_t size() const final { return size_; }
  std::span<const std::uint8_t> bytes() const final { return {}; }
  std::span<const std::uint8_t> read(std::uint64_t offset, std::size_t count,
                                     ReadBuffer& buffer) const final;
  // Stops at the file's end and at a read error: what was read before stays good.
  std::size_t readInto(std::uint64_t offset, std::size_t count, std::uint8_t* out) const final;

 protected:
  // Reads up to count bytes at offset (within the image) into out, in one call of the
  // machine's: how many it read, 0 at the file's end or when reading fails.
  virtual std::size_t readAt(std::uint64_t offset, std::size_t count, std::uint8_t* out) const = 0;

 private:
  std::uint64_t size_;
};

// An image held in memory, which storage (when given) keeps alive.
class MemoryImage final : public ImageSource {
 public:
  explicit MemoryImage(std::span<const std::uint8_t> bytes,
                       std::shared_ptr<const void> storage = nullptr)
      : bytes_(bytes), storage_(std::move(storage)) {}
  std::uint64_t size() const override { return bytes_.size(); }
  std::span<const std::uint8_t> bytes() const override { return bytes_; }
  std::span<const std::uint8_t> read(std::uint64_t offset, std::size_t count,
                                     ReadBuffer& buffer) const override;
  std::size_t readInto(std::uint64_t offset, std::size_t count, std::uint8_t* out) const override;

 private:
  std::span<const std::uint8_t> bytes_;
  std::shared_ptr<const void> storage_;
};

// Little-endian fields of on-disk structures.
inline std::uint16_t read16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
inline std::uint32_t read32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
inline std::uint64_t read64(const std::uint8_t* p) {
  return std::uint64_t{read32(p)} | (std::uint64_t{read32(p + 4)} << 32);
}

}  // namespace kestan::image
