/*
 * Turns the bytes of an ISO 9660 volume into volume facts and directory listings.
 * readVolumeDescriptors comes first and fills a VolumeInfo, from which the IsoVolume constructor
 * settles one naming scheme for the object's lifetime: Joliet if such a descriptor was accepted,
 * else Rock Ridge if the root's first record announces it, else plain. readDirectory then walks
 * one extent sector by sector, passing Rock Ridge records through systemUse and readEntries and
 * joining the extents of a large file into one entry. Sector numbers count from the volume's
 * start, so offset_ is added at each read, after a check against the volume's length. Damage is
 * reported as text, in error or RawDirectory::failure.
 */
#include "platform/iso9660/iso_volume.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "platform/unicode_text.h"

namespace kestan::iso9660 {

namespace {

using image::read16;
using image::read32;
using image::ReadBuffer;

// Descriptors read at most before a terminator; a real disc has a handful.
constexpr std::uint32_t maxDescriptors = 64;
// Continuation areas followed at most for one record, and the most bytes of system use taken
// from them: a real record needs one or two and a few hundred bytes.
constexpr int maxContinuations = 16;
// Counts the record's own system use area too, since the running total in readDirectory starts
// from its size.
constexpr std::size_t maxSystemUseBytes = 64 * 1024;
// Sectors of a directory read at once.
constexpr std::uint32_t sectorsPerRead = 16;

// The fixed part of a directory record: byte 32 holds the name's length and the name starts at
// byte 33.
constexpr std::size_t recordFixedBytes = 33;

// A short read counts as failure, so callers never parse a half-filled buffer.
bool readExact(const ImageSource& image, std::uint64_t at, std::size_t count, std::uint8_t* out) {
  return image.readInto(at, count, out) == count;
}

// Looks at bytes 1 to 5, so six bytes are enough; hasIsoVolume passes just that many.
bool isDescriptor(const std::uint8_t* sector) {
  return std::memcmp(sector + 1, "CD001", 5) == 0;
}

// The extent of a directory record (at least 34 bytes).
Extent extentOf(const std::uint8_t* record) {
  // The format stores each number twice, little-endian and then big-endian, so the 4-byte length
  // follows at byte 10, not 6. The first copy is the one read.
  return {read32(record + 2), read32(record + 10)};
}

// Searches the 32-byte escape sequence field for "%/@", "%/C" or "%/E", which select UCS-2 level
// 1, 2 or 3. The last start tried is 29, so the three bytes compared stay inside the field.
bool isJolietEscape(const std::uint8_t* escapes) {
  for (int i = 0; i + 3 <= 32; ++i) {
    if (escapes[i] == '%' && escapes[i + 1] == '/' &&
        (escapes[i + 2] == '@' || escapes[i + 2] == 'C' || escapes[i + 2] == 'E')) {
      return true;
    }
  }
  return false;
}

// Takes ";N" (a version: digits only) and then a trailing dot off a recorded name.
void stripVersion(std::string& name) {
  // "README.;1" becomes "README." here and "README" below. "A;B" keeps its semicolon because B is
  // no digit, while a bare ";" at the end is removed. A name of just ";1" becomes empty, which
  // readDirectory reports as damage.
  const std::size_t semicolon = name.rfind(';');
  if (semicolon != std::string::npos &&
      name.find_first_not_of("0123456789", semicolon + 1) == std::string::npos) {
    name.erase(semicolon);
  }
  // The size check keeps a name that is a single dot from becoming empty.
  if (name.size() > 1 && name.back() == '.') name.pop_back();
}

// What the System Use entries of one record say.
struct SystemUseFields {
  bool hasName = false;
  std::string name;  // NM, its parts joined
  // Set by the first NM entry without the continue flag; NM entries after it are ignored.
  bool nameDone = false;
  bool hasMode = false;
  std::uint32_t mode = 0;  // PX
  bool childLink = false;  // CL: the record stands for a directory moved elsewhere
  std::uint32_t childSector = 0;
  bool relocated = false;   // RE: a directory moved here from deeper in the tree
  bool parentLink = false;  // PL: in a ".." record, where the parent really is
  std::uint32_t parentSector = 0;
};

// Reads the entries of one stretch of system use bytes; where a CE entry points, for the
// next stretch, in continuation. False at an ST entry.
bool readEntries(const std::uint8_t* p, std::size_t length, SystemUseFields& fields,
                 Extent& continuation, std::uint32_t& continuationOffset, bool& hasContinuation) {
  std::size_t at = 0;
  while (at + 4 <= length) {
    const std::uint8_t* entry = p + at;
    const std::size_t size = entry[2];
    // A size below 4 cannot cover the entry's own header, and 0 would keep the loop in place
    // forever. Such an entry, or one running past the stretch, ends the parse quietly: what was
    // read before it stands, and the result is still true.
    if (size < 4 || size > length - at) break;
    const char a = static_cast<char>(entry[0]);
    const char b = static_cast<char>(entry[1]);
    if (a == 'S' && b == 'T') return false;
    // The minimum sizes in these branches guarantee that the fields read lie inside the entry. An
    // entry that is too short or of another kind is skipped by its size.
    if (a == 'C' && b == 'E' && size >= 28) {
      continuation.sector = read32(entry + 4);
      continuationOffset = read32(entry + 12);
      continuation.length = read32(entry + 20);
      hasContinuation = true;
    } else if (a == 'N' && b == 'M' && size >= 5) {
      const std::uint8_t flags = entry[4];
      // The names of "." and ".." (CURRENT, PARENT) are not names to show.
      if ((flags & 0x06) == 0 && !fields.nameDone) {
        fields.hasName = true;
        fields.name.append(reinterpret_cast<const char*>(entry + 5), size - 5);
        // Bit 0 says the name goes on in another NM entry, which may lie in a continuation area;
        // fields is kept across areas so the parts join up.
        if ((flags & 0x01) == 0) fields.nameDone = true;
      }
    } else if (a == 'P' && b == 'X' && size >= 12) {
      fields.hasMode = true;
      fields.mode = read32(entry + 4);
    } else if (a == 'C' && b == 'L' && size >= 12) {
      fields.childLink = true;
      fields.childSector = read32(entry + 4);
    } else if (a == 'R' && b == 'E') {
      fields.relocated = true;
    } else if (a == 'P' && b == 'L' && size >= 12) {
      fields.parentLink = true;
      fields.parentSector = read32(entry + 4);
    }
    at += size;
  }
  return true;
}

// nextCodePoint moves at forward, so the loop has no step of its own. Empty text counts as UTF-8.
bool isUtf8(const std::string& text) {
  for (std::size_t at = 0; at < text.size();) {
    if (nextCodePoint(text, at) == invalidCodePoint) return false;
  }
  return true;
}

}  // namespace

std::string utf8FromUcs2(const std::uint8_t* bytes, std::size_t length) {
  std::string out;
  // Two bytes make one unit, high byte first; an odd byte at the end is dropped.
  for (std::size_t i = 0; i + 1 < length; i += 2) {
    char32_t unit = static_cast<char32_t>((bytes[i] << 8) | bytes[i + 1]);
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 3 < length) {
      const char32_t low = static_cast<char32_t>((bytes[i + 2] << 8) | bytes[i + 3]);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        // Example: D8 3D DE 00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600. The extra step of 2
        // then skips the low half, which the loop would otherwise take for a lone surrogate.
        appendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
        i += 2;
        continue;
      }
    }
    if (unit >= 0xD800 && unit <= 0xDFFF) unit = 0xFFFD;
    appendUtf8(out, unit);
  }
  return out;
}

bool hasIsoVolume(const ImageSource& image, std::uint64_t offset, std::uint64_t length) {
  const std::uint64_t at = std::uint64_t{firstDescriptorSector} * sectorBytes;
  // The whole descriptor sector must fit, so a volume needs at least 17 sectors, 34,816 bytes,
  // though only six bytes are read here.
  if (length < at + sectorBytes) return false;
  std::uint8_t head[6];
  return readExact(image, offset + at, sizeof head, head) && isDescriptor(head);
}

bool readVolumeDescriptors(const ImageSource& image, std::uint64_t offset, std::uint64_t length,
                           VolumeInfo& info, std::string& error) {
  // Starts from a clean state, so nothing from an earlier volume remains. When the result is
  // false, info may be partly filled and should not be used.
  info = VolumeInfo{};
  if (!hasIsoVolume(image, offset, length)) {
    error = "no ISO 9660 volume descriptor at sector 16";
    return false;
  }
  bool primary = false;
  std::uint8_t sector[sectorBytes];
  for (std::uint32_t n = 0; n < maxDescriptors; ++n) {
    const std::uint64_t at = std::uint64_t{firstDescriptorSector + n} * sectorBytes;
    // Running out of sectors or meeting one that is no descriptor ends the list without an error;
    // success then depends on whether a primary descriptor was already found.
    if (at + sectorBytes > length || !readExact(image, offset + at, sectorBytes, sector)) break;
    if (!isDescriptor(sector)) break;
    const std::uint8_t type = sector[0];
    if (type == 255) break;
    // A boot record names its boot system from byte 7: the one read here begins "EL TORITO".
    if (type == 0 && std::memcmp(sector + 7, "EL TORITO ", 10) == 0) {
      info.bootRecord = true;
      info.bootCatalogSector = read32(sector + 71);
    } else if (type == 1 && !primary) {
      // The first primary descriptor decides: a fault in it fails the volume at once, and later
      // ones are ignored. Sector numbers are multiplied by 2,048 throughout, so another block size
      // would put every extent in the wrong place.
      const std::uint16_t blockSize = read16(sector + 128);
      if (blockSize != sectorBytes) {
        error =
            "the volume's logical block size is " + std::to_string(blockSize) + " bytes, not 2048";
        return false;
      }
      // Byte 156 is the root record's length byte. A record takes 34 bytes at least: the 33 fixed
      // ones and a one-byte name.
      if (sector[156] < 34) {
        error = "the primary volume descriptor's root record is too short";
        return false;
      }
      primary = true;
      info.volumeBlocks = read32(sector + 80);
      std::memcpy(info.primaryRootRecord, sector + 156, 34);
      info.primaryRoot = extentOf(sector + 156);
    } else if (type == 2 && !info.joliet && sector[6] == 1 && isJolietEscape(sector + 88) &&
               read16(sector + 128) == sectorBytes && sector[156] >= 34) {
      const Extent root = extentOf(sector + 156);
      // A Joliet root outside the volume is passed over instead of failing the open, so the
      // primary tree still serves. The primary root gets no such check here; readDirectory makes
      // it when the root is read.
      if (std::uint64_t{root.sector} * sectorBytes + root.length <= length) {
        info.joliet = true;
        std::memcpy(info.jolietRootRecord, sector + 156, 34);
        info.jolietRoot = root;
      }
    }
  }
  if (!primary) {
    error = "the ISO 9660 volume has no primary volume descriptor";
    return false;
  }
  return true;
}

IsoVolume::IsoVolume(std::shared_ptr<const ImageSource> image, std::uint64_t offset,
                     std::uint64_t length, const VolumeInfo& info)
    : image_(std::move(image)), offset_(offset), length_(length), info_(info) {
  naming_ = info_.joliet ? Naming::Joliet : Naming::Plain;
  // Joliet wins when both are present, so Rock Ridge is not even looked for and suspSkip_ stays 0.
  if (!info_.joliet) detectRockRidge();
}

void IsoVolume::detectRockRidge() {
  // The root's "." record starts its system use area with an SP entry: "SP", 7, 1, 0xBE,
  // 0xEF and the bytes to skip in every other area.
  const Extent root = info_.primaryRoot;
  const std::uint64_t at = std::uint64_t{root.sector} * sectorBytes;
  std::uint8_t record[255];
  // The first 34 bytes give the record's length, and the second read takes the whole record. The
  // length is one byte, so 255 bytes of buffer always suffice. A failure here leaves the naming
  // plain and is not reported.
  if (!holds(at, 34) || !readExact(*image_, offset_ + at, 34, record)) return;
  const std::size_t length = record[0];
  if (length < 34 + 7 || !holds(at, length) || !readExact(*image_, offset_ + at, length, record)) {
    return;
  }
  // The "." record's name is one byte long, so the area starts at 33 + 1 = 34 with no padding.
  const std::uint8_t* sp = record + 34;
  if (sp[0] == 'S' && sp[1] == 'P' && sp[2] >= 7 && sp[4] == 0xBE && sp[5] == 0xEF) {
    naming_ = Naming::RockRidge;
    suspSkip_ = sp[6];
  }
}

RecordingDate IsoVolume::rootDate() const {
  RecordingDate date;
  const std::uint8_t* record =
      naming_ == Naming::Joliet ? info_.jolietRootRecord : info_.primaryRootRecord;
  // Bytes 18 to 24 of a directory record hold its date.
  std::memcpy(date.fields, record + 18, 7);
  return date;
}

void IsoVolume::systemUse(const std::uint8_t* record, std::size_t length, std::string& area) const {
  area.clear();
  const std::size_t nameLength = record[32];
  // A padding byte follows a name of even length, so that the area starts at an even position: a
  // 12-byte name gives 33 + 12 + 1 = 46, an 11-byte name 33 + 11 = 44, each before the skip is
  // added. The area stays empty when the start reaches the record's end.
  std::size_t start = recordFixedBytes + nameLength + (nameLength % 2 == 0 ? 1 : 0) + suspSkip_;
  if (start < length) area.assign(reinterpret_cast<const char*>(record + start), length - start);
}

void IsoVolume::readDirectory(Extent extent, RawDirectory& out) const {
  out = RawDirectory{};
  const std::uint64_t base = std::uint64_t{extent.sector} * sectorBytes;
  // 68 is two records of the minimum 34 bytes.
  if (extent.length < 68) {
    out.failure = "the directory's extent is too short for its . and .. records";
    return;
  }
  if (!holds(base, extent.length)) {
    out.failure = "the directory's extent lies outside the image";
    return;
  }
  const auto fail = [&](const char* why) {
    // Entries gathered so far are dropped, so a damaged directory does not pass for a short but
    // complete one.
    out.entries.clear();
    out.failure = why;
  };

  ReadBuffer buffer;
  // Kept apart from buffer because the current record still points into the piece read through
  // that one while continuation areas are loaded.
  ReadBuffer continuationBuffer;
  std::string area;
  std::size_t records = 0;
  bool pending = false;  // the last entry is a file whose further extents are to come
  std::string pendingRecordedName;
  const bool rockRidge = naming_ == Naming::RockRidge;
  const bool joliet = naming_ == Naming::Joliet;

  for (std::uint64_t done = 0; done < extent.length;) {
    // Pieces are whole sectors except perhaps the last, and a record may not cross a sector, so no
    // record is split between two reads. An extent of 5,000 bytes is one read, walked as 2,048,
    // 2,048 and 904 bytes.
    const std::size_t want = static_cast<std::size_t>(
        std::min<std::uint64_t>(extent.length - done, std::uint64_t{sectorsPerRead} * sectorBytes));
    const std::span<const std::uint8_t> piece = image_->read(offset_ + base + done, want, buffer);
    if (piece.size() != want) return fail("the directory's records cannot be read");
    for (std::size_t sectorStart = 0; sectorStart < want; sectorStart += sectorBytes) {
      const std::size_t sectorLength = std::min<std::size_t>(sectorBytes, want - sectorStart);
      const std::uint8_t* s = piece.data() + sectorStart;
      const bool lastSector = done + sectorStart + sectorLength == extent.length;
      for (std::size_t pos = 0; pos < sectorLength;) {
        const std::size_t length = s[pos];
        if (length == 0) break;  // the rest of the sector is padding
        if (length < 34) return fail("a directory record is shorter than 34 bytes");
        if (pos + length > sectorLength) {
          return fail(lastSector && sectorLength < sectorBytes
                          ? "a directory record runs past the directory's extent"
                          : "a directory record runs past its sector");
        }
        const std::uint8_t* record = s + pos;
        // Advanced before any continue below, so a skipped record cannot be visited again.
        pos += length;
        const std::size_t nameLength = record[32];
        if (recordFixedBytes + nameLength > length) {
          return fail("a directory record's name runs past the record");
        }
        const std::uint8_t* name = record + recordFixedBytes;
        const std::uint8_t flags = record[25];
        // Counts every record, skipped ones too, because the first two must be the dot records.
        const std::size_t index = records++;

        SystemUseFields fields;
        if (rockRidge) {
          systemUse(record, length, area);
          Extent continuation;
          std::uint32_t continuationOffset = 0;
          bool more = false;
          std::size_t total = area.size();
          bool going = readEntries(reinterpret_cast<const std::uint8_t*>(area.data()), area.size(),
                                   fields, continuation, continuationOffset, more);
          for (int followed = 0; going && more; ++followed) {
            // Cleared before each area so that only a new CE entry keeps the loop going. A chain
            // that points back at itself is stopped by the count: sixteen areas are followed and a
            // seventeenth fails the directory.
            more = false;
            const std::uint64_t at =
                std::uint64_t{continuation.sector} * sectorBytes + continuationOffset;
            if (followed == maxContinuations || total + continuation.length > maxSystemUseBytes) {
              return fail("a record's continuation areas go on without end");
            }
            if (!holds(at, continuation.length)) {
              return fail("a record's continuation area lies outside the image");
            }
            const std::span<const std::uint8_t> bytes =
                image_->read(offset_ + at, continuation.length, continuationBuffer);
            if (bytes.size() != continuation.length) {
              return fail("a record's continuation area cannot be read");
            }
            total += bytes.size();
            going = readEntries(bytes.data(), bytes.size(), fields, continuation,
                                continuationOffset, more);
          }
        }

        if (index == 0 || index == 1) {
          // The directory's own record and its parent's come first, named 0 and 1.
          if (nameLength != 1 || name[0] != index) {
            return fail("the directory does not begin with its . and .. records");
          }
          RecordingDate& date = index == 0 ? out.selfDate : out.parentDate;
          std::memcpy(date.fields, record + 18, 7);
          if (index == 1) {
            // For a relocated directory ".." points at the place it was moved to, so a PL entry
            // takes precedence.
            out.parentSector = fields.parentLink ? fields.parentSector : read32(record + 2);
          }
          continue;
        }
        if ((flags & 0x04) != 0) continue;  // an associated file: another file's companion
        if (fields.relocated) continue;     // shown where it belongs, through its CL entry

        const std::string recordedName(reinterpret_cast<const char*>(name), nameLength);
        // A CL record may look like a plain file, yet it stands for a directory. Counting it as
        // one here also exempts its own extent from the file check below.
        const bool directory = (flags & 0x02) != 0 || fields.childLink;
        const std::uint32_t sector = read32(record + 2);
        const std::uint32_t dataLength = read32(record + 10);
        // Directory extents are not checked here, since readDirectory checks them when they are
        // opened. An empty file may carry any sector number.
        if (!directory && dataLength != 0 &&
            !holds(std::uint64_t{sector} * sectorBytes, dataLength)) {
          return fail("a file's extent lies outside the image");
        }
        if (pending) {
          // A further extent of the file before: the same name, its length added.
          if (recordedName != pendingRecordedName || directory) {
            return fail("a file of several extents ends without its last part");
          }
          // Each record's length has 32 bits but the sum has 64: extents of 4,294,965,248 and
          // 1,073,743,872 bytes make a file of 5,368,709,120. The entry keeps the first extent's
          // sector.
          out.entries.back().size += dataLength;
          pending = (flags & 0x80) != 0;
          continue;
        }
        if (directory && (flags & 0x80) != 0) {
          return fail("a directory record is marked as one of several extents");
        }

        RawEntry& entry = out.entries.emplace_back();
        if (joliet) {
          entry.isoName = utf8FromUcs2(name, nameLength);
        } else {
          entry.isoName = utf8FromCp437(recordedName);
        }
        stripVersion(entry.isoName);
        if (rockRidge && fields.hasName) {
          // Rock Ridge names are the writer's bytes: UTF-8 as a rule, else taken as code page
          // 437, so that the name stays well-formed text.
          entry.nativeName = isUtf8(fields.name) ? fields.name : utf8FromCp437(fields.name);
        } else {
          entry.nativeName = entry.isoName;
        }
        if (entry.isoName.empty() || entry.nativeName.empty()) {
          return fail("a directory record has an empty name");
        }
        entry.directory = directory;
        entry.hidden = (flags & 0x01) != 0;
        entry.sector = fields.childLink ? fields.childSector : sector;
        // Zero marks a moved directory's length as not yet known; the loop at the end fills it in.
        entry.dataLength = fields.childLink ? 0 : dataLength;
        entry.size = directory ? 0 : dataLength;
        std::memcpy(entry.date.fields, record + 18, 7);
        // One execute bit, for owner, group or others, is enough. Directories keep -1 even with a
        // PX entry.
        if (fields.hasMode && !directory) entry.executable = (fields.mode & 0111) != 0 ? 1 : 0;
        pending = !directory && (flags & 0x80) != 0;
        // The raw recorded bytes are compared, not the cleaned name, so the version must match
        // between extents too.
        if (pending) pendingRecordedName = recordedName;
      }
    }
    done += want;
  }
  if (records < 2) return fail("the directory does not begin with its . and .. records");
  if (pending) return fail("a file of several extents ends without its last part");

  // A directory moved by Rock Ridge keeps its records' length in its own "." record.
  for (RawEntry& entry : out.entries) {
    // Also catches an ordinary directory recorded with length 0. If its "." record cannot be read,
    // the length stays 0 and the listing still succeeds; opening that directory then fails the
    // 68-byte check.
    if (!entry.directory || entry.dataLength != 0) continue;
    const std::uint64_t at = std::uint64_t{entry.sector} * sectorBytes;
    std::uint8_t self[34];
    if (holds(at, sizeof self) && readExact(*image_, offset_ + at, sizeof self, self)) {
      entry.dataLength = read32(self + 10);
    }
  }
}

}  // namespace kestan::iso9660
