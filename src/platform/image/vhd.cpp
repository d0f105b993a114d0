// VHD images: fixed, dynamic (a block allocation table over blocks that each begin with a
// sector bitmap) and differencing (the sectors a block has not written come from the parent).
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/image/container.h"
#include "platform/image/virtual_disk_parts.h"

namespace kestan::image {

namespace {

std::shared_ptr<const ImageSource> openVhd(std::shared_ptr<const ImageSource> file,
                                           const std::string& path, ChainState& chain,
                                           std::string& refusal);

constexpr std::size_t footerBytes = 512;
constexpr std::size_t dynamicHeaderBytes = 1024;
constexpr std::uint32_t sectorBytes = 512;
constexpr std::uint32_t unallocated = 0xFFFFFFFF;
// The largest block the format's tools make is 2 MiB; anything past 256 MiB is not a VHD.
constexpr std::uint32_t maxBlockBytes = 256u << 20;
constexpr std::size_t maxLocatorBytes = 4096;

enum DiskType : std::uint32_t { fixedDisk = 2, dynamicDisk = 3, differencingDisk = 4 };

struct Footer {
  std::uint64_t dataOffset = 0;
  std::uint64_t currentSize = 0;
  std::uint32_t type = 0;
  std::uint8_t uniqueId[16] = {};
};

bool parseFooter(const std::uint8_t* bytes, Footer& footer) {
  if (std::memcmp(bytes, "conectix", 8) != 0) return false;
  footer.dataOffset = readBe64(bytes + 16);
  footer.currentSize = readBe64(bytes + 48);
  footer.type = readBe32(bytes + 60);
  std::memcpy(footer.uniqueId, bytes + 68, 16);
  return true;
}

// The footer at the end of the file, or the copy a dynamic image keeps at its start.
bool readFooter(const ImageSource& file, Footer& footer, bool& atEnd) {
  std::uint8_t bytes[footerBytes];
  if (file.size() >= footerBytes &&
      readExact(file, file.size() - footerBytes, footerBytes, bytes) &&
      parseFooter(bytes, footer)) {
    atEnd = true;
    return true;
  }
  atEnd = false;
  return readExact(file, 0, footerBytes, bytes) && parseFooter(bytes, footer);
}

// The disk of a fixed image: the file's first bytes, before the footer.
class FixedVhd final : public ImageSource {
 public:
  FixedVhd(std::shared_ptr<const ImageSource> file, std::uint64_t size, std::uint64_t held)
      : file_(std::move(file)), size_(size), held_(held) {}
  std::uint64_t size() const override { return size_; }
  std::span<const std::uint8_t> bytes() const override { return {}; }
  std::span<const std::uint8_t> read(std::uint64_t offset, std::size_t count,
                                     ReadBuffer& buffer) const override {
    std::uint8_t* out = buffer.reserve(count);
    return {out, readInto(offset, count, out)};
  }
  std::size_t readInto(std::uint64_t offset, std::size_t count, std::uint8_t* out) const override {
    if (offset >= held_) return 0;
    if (count > held_ - offset) count = static_cast<std::size_t>(held_ - offset);
    return file_->readInto(offset, count, out);
  }
  void willNeed(std::uint64_t offset, std::uint64_t count) const override {
    if (offset < held_) file_->willNeed(offset, std::min(count, held_ - offset));
  }

 private:
  std::shared_ptr<const ImageSource> file_;
  std::uint64_t size_;
  std::uint64_t held_;  // bytes of the disk the file holds: a truncated image holds fewer
};

// A dynamic or differencing image, a block at a time.
class SparseVhd final : public ChunkedDisk {
 public:
  SparseVhd(std::shared_ptr<const ImageSource> file, std::uint64_t size, std::uint32_t blockBytes,
            std::uint64_t tableOffset, std::uint32_t tableEntries,
            std::shared_ptr<const ImageSource> parent)
      : ChunkedDisk(size, blockBytes),
        file_(std::move(file)),
        table_(file_),
        tableOffset_(tableOffset),
        tableEntries_(tableEntries),
        bitmapBytes_((blockBytes / sectorBytes / 8 + sectorBytes - 1) / sectorBytes * sectorBytes),
        parent_(std::move(parent)) {}

 protected:
  std::size_t readChunk(std::uint64_t chunk, std::uint64_t inChunk, std::size_t count,
                        std::uint8_t* out) const override {
    if (chunk >= tableEntries_) return 0;
    bool ok = false;
    const std::uint32_t sector = table_.be32(tableOffset_ + chunk * 4, ok);
    if (!ok) return 0;
    if (sector == unallocated) return fromParent(chunk * chunkBytes() + inChunk, count, out);
    const std::uint64_t block = std::uint64_t{sector} * sectorBytes;
    const std::uint64_t data = block + bitmapBytes_;
    if (!parent_) return file_->readInto(data + inChunk, count, out);

    // A differencing block holds only the sectors its bitmap marks; the rest are the parent's.
    std::size_t done = 0;
    while (done < count) {
      const std::uint64_t at = inChunk + done;
      const std::uint64_t first = at / sectorBytes;
      const bool own = bitSet(block, first, ok);
      if (!ok) return done;
      // The run of sectors that share the first one's bit.
      std::uint64_t last = first + 1;
      const std::uint64_t end = (inChunk + count + sectorBytes - 1) / sectorBytes;
      while (last < end) {
        const bool next = bitSet(block, last, ok);
        if (!ok || next != own) break;
        ++last;
      }
      const std::size_t piece = static_cast<std::size_t>(
          std::min<std::uint64_t>(last * sectorBytes, inChunk + count) - at);
      const std::size_t got = own ? file_->readInto(data + at, piece, out + done)
                                  : fromParent(chunk * chunkBytes() + at, piece, out + done);
      done += got;
      if (got < piece) break;
    }
    return done;
  }

 private:
  bool bitSet(std::uint64_t block, std::uint64_t sector, bool& ok) const {
    std::uint8_t byte = 0;
    ok = table_.copy(block + sector / 8, 1, &byte);
    return (byte & (0x80 >> (sector % 8))) != 0;
  }

  // Sectors a dynamic image never wrote are zeros; a differencing image's are its parent's,
  // and zeros past the parent's end.
  std::size_t fromParent(std::uint64_t offset, std::size_t count, std::uint8_t* out) const {
    if (!parent_ || offset >= parent_->size()) {
      std::memset(out, 0, count);
      return count;
    }
    const std::size_t inParent =
        static_cast<std::size_t>(std::min<std::uint64_t>(count, parent_->size() - offset));
    const std::size_t got = parent_->readInto(offset, inParent, out);
    if (got < inParent) return got;
    std::memset(out + inParent, 0, count - inParent);
    return count;
  }

  std::shared_ptr<const ImageSource> file_;
  // The allocation table and, for a differencing image, the blocks' bitmaps.
  TableCache table_;
  std::uint64_t tableOffset_;
  std::uint32_t tableEntries_;
  std::uint32_t bitmapBytes_;
  std::shared_ptr<const ImageSource> parent_;
};

void appendUtf8(std::string& out, std::uint32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// UTF-16 text up to its first NUL, as UTF-8; unpaired surrogates become U+FFFD.
std::string fromUtf16(const std::uint8_t* bytes, std::size_t size, bool bigEndian) {
  std::string out;
  for (std::size_t i = 0; i + 1 < size; i += 2) {
    std::uint32_t unit =
        bigEndian ? (bytes[i] << 8 | bytes[i + 1]) : (bytes[i + 1] << 8 | bytes[i]);
    if (unit == 0) break;
    if (unit >= 0xD800 && unit < 0xDC00 && i + 3 < size) {
      const std::uint32_t low =
          bigEndian ? (bytes[i + 2] << 8 | bytes[i + 3]) : (bytes[i + 3] << 8 | bytes[i + 2]);
      if (low >= 0xDC00 && low < 0xE000) {
        unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
        i += 2;
      } else {
        unit = 0xFFFD;
      }
    } else if (unit >= 0xD800 && unit < 0xE000) {
      unit = 0xFFFD;
    }
    appendUtf8(out, unit);
  }
  return out;
}

// The places the parent may be, in the order they are tried: the locators' relative path, a
// file URL, the absolute path, that path's last part and the stored name beside the child.
std::vector<std::string> parentCandidates(const ImageSource& file, const std::uint8_t* header,
                                          const std::string& path) {
  std::vector<std::string> relative, absolute;
  for (int i = 0; i < 8; ++i) {
    const std::uint8_t* entry = header + 576 + i * 24;
    const std::uint32_t code = readBe32(entry);
    const std::uint32_t length = readBe32(entry + 8);
    const std::uint64_t offset = readBe64(entry + 16);
    if (code == 0 || length == 0 || length > maxLocatorBytes ||
        !within(offset, length, file.size()))
      continue;
    std::vector<std::uint8_t> data(length);
    if (!readExact(file, offset, length, data.data())) continue;
    std::string name;
    if (std::memcmp(entry, "W2ru", 4) == 0 || std::memcmp(entry, "W2ku", 4) == 0) {
      name = fromUtf16(data.data(), data.size(), false);
    } else if (std::memcmp(entry, "Wi2r", 4) == 0 || std::memcmp(entry, "Wi2k", 4) == 0 ||
               std::memcmp(entry, "MacX", 4) == 0) {
      name.assign(data.begin(), std::find(data.begin(), data.end(), std::uint8_t{0}));
      if (name.rfind("file://", 0) == 0) name.erase(0, 7);
    } else {
      continue;
    }
    if (name.empty()) continue;
    const bool isAbsolute = std::memcmp(entry, "W2ku", 4) == 0 ||
                            std::memcmp(entry, "Wi2k", 4) == 0 ||
                            std::memcmp(entry, "MacX", 4) == 0;
    if (!isAbsolute) {
      relative.push_back(besidePath(path, name));
      continue;
    }
    // A Windows path ("C:\disks\base.vhd") means nothing here; its last part may lie beside
    // the child.
    std::replace(name.begin(), name.end(), '\\', '/');
    const bool drivePath = name.size() >= 2 && name[1] == ':';
    if (!drivePath && name[0] == '/') absolute.push_back(name);
    const std::size_t slash = name.find_last_of('/');
    absolute.push_back(
        besidePath(path, slash == std::string::npos ? name : name.substr(slash + 1)));
  }
  std::vector<std::string> all = relative;
  all.insert(all.end(), absolute.begin(), absolute.end());
  const std::string stored = fromUtf16(header + 64, 512, true);
  if (!stored.empty()) all.push_back(besidePath(path, stored));
  std::vector<std::string> unique;
  for (const std::string& candidate : all) {
    if (std::find(unique.begin(), unique.end(), candidate) == unique.end())
      unique.push_back(candidate);
  }
  return unique;
}

std::string hexId(const std::uint8_t* id) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (int i = 0; i < 16; ++i) {
    text += digits[id[i] >> 4];
    text += digits[id[i] & 15];
  }
  return text;
}

// Finds, checks and opens the parent of a differencing image.
std::shared_ptr<const ImageSource> openParent(const ImageSource& file, const std::uint8_t* header,
                                              const std::string& path, ChainState& chain,
                                              std::string& refusal) {
  const std::string prefix = "VHD differencing image: ";
  const std::vector<std::string> candidates = parentCandidates(file, header, path);
  if (candidates.empty()) {
    refusal = prefix + "it names no parent image";
    return nullptr;
  }
  // A candidate that opens but is not the parent (another image by that name) leaves the
  // others to be tried; the first such mismatch is the refusal when none is the parent.
  std::string firstReason, mismatch;
  for (const std::string& candidate : candidates) {
    std::string reason;
    auto parentFile = openInChain(candidate, chain, reason);
    if (!parentFile) {
      if (reason.rfind("the chain", 0) == 0) {
        refusal = prefix + reason;
        return nullptr;
      }
      if (firstReason.empty()) firstReason = reason;
      continue;
    }
    Footer parentFooter;
    bool atEnd = false;
    std::string problem;
    if (!readFooter(*parentFile, parentFooter, atEnd)) {
      problem = "its parent " + candidate + " is not a VHD image";
    } else if (std::memcmp(parentFooter.uniqueId, header + 40, 16) != 0) {
      problem = "its parent " + candidate + " is not the image it was made from (unique id " +
                hexId(parentFooter.uniqueId) + ", expected " + hexId(header + 40) + ")";
    }
    if (!problem.empty()) {
      chain.paths.pop_back();
      if (mismatch.empty()) mismatch = problem;
      continue;
    }
    std::string parentRefusal;
    auto parent = openVhd(std::move(parentFile), candidate, chain, parentRefusal);
    if (!parent) {
      // A refusal from further up the chain names its own image; one about the parent
      // itself is put in context here.
      refusal = parentRefusal.find("its parent ") != std::string::npos
                    ? parentRefusal
                    : prefix + "its parent " + candidate + ": " + parentRefusal;
      return nullptr;
    }
    return parent;
  }
  refusal =
      prefix + (!mismatch.empty() ? mismatch : "its parent cannot be found (" + firstReason + ")");
  return nullptr;
}

std::shared_ptr<const ImageSource> openVhd(std::shared_ptr<const ImageSource> file,
                                           const std::string& path, ChainState& chain,
                                           std::string& refusal) {
  Footer footer;
  bool atEnd = false;
  if (!readFooter(*file, footer, atEnd)) {
    refusal = "VHD image: no footer";
    return nullptr;
  }
  const std::uint64_t fileSize = file->size();
  if (footer.type == fixedDisk) {
    if (!atEnd) {
      refusal = "VHD fixed image: its footer is missing from the end of the file";
      return nullptr;
    }
    const std::uint64_t held = std::min(footer.currentSize, fileSize - footerBytes);
    return std::make_shared<FixedVhd>(std::move(file), footer.currentSize, held);
  }
  if (footer.type != dynamicDisk && footer.type != differencingDisk) {
    refusal = "VHD image: unknown disk type " + std::to_string(footer.type);
    return nullptr;
  }
  const std::string kind =
      footer.type == dynamicDisk ? "VHD dynamic image: " : "VHD differencing image: ";
  std::uint8_t header[dynamicHeaderBytes];
  if (!within(footer.dataOffset, dynamicHeaderBytes, fileSize) ||
      !readExact(*file, footer.dataOffset, dynamicHeaderBytes, header) ||
      std::memcmp(header, "cxsparse", 8) != 0) {
    refusal = kind + "its dynamic disk header is missing or damaged";
    return nullptr;
  }
  const std::uint64_t tableOffset = readBe64(header + 16);
  const std::uint32_t entries = readBe32(header + 28);
  const std::uint32_t blockBytes = readBe32(header + 32);
  if (blockBytes < sectorBytes || blockBytes > maxBlockBytes ||
      (blockBytes & (blockBytes - 1)) != 0) {
    refusal = kind + "its block size " + std::to_string(blockBytes) + " is not usable";
    return nullptr;
  }
  if (!within(tableOffset, std::uint64_t{entries} * 4, fileSize)) {
    refusal = kind + "its block allocation table lies outside the file";
    return nullptr;
  }
  if (std::uint64_t{entries} * blockBytes < footer.currentSize) {
    refusal = kind + "its block allocation table is smaller than the disk";
    return nullptr;
  }
  std::shared_ptr<const ImageSource> parent;
  if (footer.type == differencingDisk) {
    parent = openParent(*file, header, path, chain, refusal);
    if (!parent) return nullptr;
  }
  return std::make_shared<SparseVhd>(std::move(file), footer.currentSize, blockBytes, tableOffset,
                                     entries, std::move(parent));
}

bool recogniseVhd(const ImageSource& file) {
  // The footer ends the file; a dynamic or differencing image also copies it at the start.
  std::uint8_t start[8] = {};
  if (file.readInto(0, sizeof start, start) == sizeof start &&
      std::memcmp(start, "conectix", 8) == 0) {
    return true;
  }
  std::uint8_t end[8] = {};
  return file.size() >= 512 && file.readInto(file.size() - 512, sizeof end, end) == sizeof end &&
         std::memcmp(end, "conectix", 8) == 0;
}

}  // namespace

const ContainerFormat& vhdContainer() {
  static constexpr ContainerFormat format{"VHD", recogniseVhd, openVhd};
  return format;
}

}  // namespace kestan::image
