// The DOS services: every operation the program needs from the machine, behind one interface.
// The logic above this layer reaches files, the terminal, the clock, memory and the process
// only through a DosServices reference, so that it runs unchanged on every backend and on the
// in-memory volume of the tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace kestan {

// Attribute bits of a directory entry, as a FAT directory stores them.
inline constexpr std::uint8_t attrReadOnly = 0x01;
inline constexpr std::uint8_t attrHidden = 0x02;
inline constexpr std::uint8_t attrSystem = 0x04;
inline constexpr std::uint8_t attrVolumeLabel = 0x08;
inline constexpr std::uint8_t attrDirectory = 0x10;
inline constexpr std::uint8_t attrArchive = 0x20;

// Longest full path, terminator excluded.
inline constexpr std::size_t maxPathLength = 259;
// Size of a path buffer, terminator included.
inline constexpr std::size_t pathBufferSize = 260;
// Size of a name slot: at most 12 characters (8.3) and the terminator.
inline constexpr std::size_t nameSlotSize = 13;

// One entry returned by a directory search.
struct FoundEntry {
  // The search this entry belongs to; owned by the service, never read by the caller.
  std::uint32_t searchHandle = 0;
  std::uint8_t attributes = 0;
  std::uint16_t time = 0;  // packed DOS time; not read by the program
  std::uint16_t date = 0;  // packed DOS date (see dates/dos_date.h)
  std::int64_t size = 0;
  char name[nameSlotSize] = {};  // NUL-terminated, upper case, 8.3
  // Whether the machine that stores the file would run it, for the native view: 1 when it
  // would (a host file with an execute bit, a FAT file whose long name has a program's
  // extension), 0 when it would not, -1 when the drive does not say (the DOS name's extension
  // then decides, as in the DOS view).
  std::int8_t executable = -1;
};

// The answer of the free-space query. Cluster counts are 64-bit; a count the query could
// not give is marked unknown instead of holding a made-up value.
struct DiskSpace {
  std::uint64_t totalClusters = 0;
  std::uint64_t freeClusters = 0;
  std::uint32_t sectorsPerCluster = 0;
  std::uint32_t bytesPerSector = 0;
  bool totalClustersKnown = true;
  // Asked: the caller queries again for freeClusters later, so a drive whose count takes a
  // pass over the volume may count meanwhile.
  bool freeCountLater = false;
  // Answered: freeClusters is left to that later query (it holds 0 until then).
  bool freeCountPending = false;
};

// A path cut into its four parts (see splitPath).
struct PathParts {
  char drive[3] = {};
  char directory[256] = {};
  char baseName[256] = {};
  char extension[256] = {};
};

// A calendar time on the machine's local clock.
struct LocalTime {
  int minute = 0;
  int hour = 0;   // 0-23
  int day = 1;    // 1-31
  int month = 0;  // 0-11
  int year = 80;  // years since 1900
};

enum class PathKind { Missing, File, Directory };

struct FileSelection;     // platform/directory_summary.h
struct DirectorySummary;  // platform/directory_summary.h

// What a directory is called on the machine that stores it, beyond its DOS name.
struct NativeNames {
  // The directory's own name as stored, in UTF-8: a host directory's name, a FAT directory's
  // long name (its 8.3 name when it has none); empty for a root.
  std::string name;
  // The directory's absolute host path ("/home/me/My Documents"), or empty when the drive is
  // no host directory (a FAT image).
  std::string hostPath;
};

class DosServices {
 public:
  virtual ~DosServices() = default;

  // Starts a directory search for fileSpec (a path whose last part is a file-name pattern) and
  // writes the first matching entry. Normal files always match; hidden (0x02), system (0x04)
  // and directory (0x10) entries only when mask holds their bit; "." and ".." come back as
  // directory entries in every directory but a root. Returns 0 when an entry was written,
  // non-zero when there is none or the directory does not exist; entry is then undefined.
  // A new findFirst abandons any earlier search that has not reached its end.
  virtual int findFirst(const char* fileSpec, std::uint8_t mask, FoundEntry& entry) = 0;
  // Writes the next entry of the search that entry came from. Returns 0 when one was
  // written, non-zero at the end of the search, which also closes it.
  virtual int findNext(FoundEntry& entry) = 0;

  // Fills space for drive (1 for A, 2 for B, ...) and returns 0, or returns non-zero and
  // leaves space untouched when the drive cannot be queried.
  virtual int getDiskFree(int drive, DiskSpace& space) = 0;

  // Sums the files of the directory that directoryPath names (a full path as makeFullPath
  // gives it, ending in a backslash: "C:\UTIL\OLD\") for selection, as a search of "*.*" with
  // the selection's mask and summariseEntry over each entry would (platform/
  // directory_summary.h), and returns true; false when the drive cannot do that, which leaves
  // the caller to search entry by entry. A summary abandons any earlier search. By default
  // false.
  virtual bool summariseDirectory(const char* /*directoryPath*/, const FileSelection& /*selection*/,
                                  DirectorySummary& /*summary*/) {
    return false;
  }

  // Writes the absolute form of fileSpec into out (size bytes): drive letter, colon, path from the
  // root in upper case with backslashes, "." and ".." resolved, wildcards untouched; an empty
  // fileSpec gives the current directory of the current drive. Names need not exist. Returns out,
  // or nullptr (out unspecified) for an unmapped drive, ".." above the root, or a result that
  // does not fit.
  virtual char* makeFullPath(char* out, const char* fileSpec, std::size_t size) = 0;

  // Why the last search that failed with dosAccessDenied (platform/dos_errors.h) could not
  // read its directory, as the machine says it ("Permission denied"), or nullptr when the
  // machine gives no reason. Valid until the next call.
  virtual const char* failureReason() { return nullptr; }

  // Whether path exists and, if so, whether it is a directory.
  virtual PathKind fileStatus(const char* path) = 0;

  // Fills names for the directory that directoryPath names (a full path as makeFullPath gives
  // it, "C:\UTIL\OLD\" or "C:\UTIL\OLD") and returns true; false when the directory cannot
  // be resolved or its drive keeps no names of its own. By default false.
  virtual bool nativeNamesOf(const char* /*directoryPath*/, NativeNames& /*names*/) {
    return false;
  }

  // Reads the machine's file at path (as the user gave it, relative to the working directory)
  // line by line, handing each line without its newline to line, which returns false to stop.
  // Returns true when the file was read to its end or line stopped it; false, with the
  // machine's reason in reason, when it cannot be opened or read. Nothing is written to it. By
  // default this machine reads no files of its own.
  virtual bool readTextLines(const char* path, const std::function<bool(std::string_view)>& line,
                             std::string& reason) {
    (void)path;
    (void)line;
    reason = "this machine reads no files";
    return false;
  }

  // One key from the console, without echo and without waiting for Enter. Returns at once,
  // with -1, when there is no console to read from.
  virtual int readKey() = 0;

  // The value of an environment variable, or nullptr when it is not set. The text stays
  // valid for the life of the services object.
  virtual const char* getEnvironment(const char* name) = 0;

  // The text that followed the program's name on the command line.
  virtual std::string commandTail() = 0;
  // How many command-line arguments named host paths that do not exist: the machine has named
  // each on standard error and left it out of the command tail. By default none.
  virtual int argumentsNamingNothing() { return 0; }

  // Calendar time in seconds, and its conversion to the local clock.
  virtual std::int64_t currentTime() = 0;
  virtual LocalTime localTime(std::int64_t time) = 0;

  // A block of size bytes, or nullptr when memory is exhausted. releaseBlock ignores nullptr.
  virtual void* allocateBlock(std::size_t size) = 0;
  virtual void releaseBlock(void* block) = 0;

  // Writes out buffered output, then ends the process with status. Never returns.
  [[noreturn]] virtual void exitProgram(int status) = 0;

  // The output channel: one stream to standard output, in call order.
  virtual void writeChar(char c) = 0;
  // Writes count bytes of text, as that many writeChar calls would: a whole line at once.
  virtual void writeBytes(const char* text, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) writeChar(text[i]);
  }
  // The character set the output shows the bytes of writeChar and writeBytes in: Cp437 when
  // they go out as they are, Utf8 when each byte from 0x80 up goes out as its code page 437
  // character in UTF-8. A writer that converts its text itself once (see writeConverted) asks
  // this. By default Cp437.
  enum class Charset { Cp437, Utf8 };
  virtual Charset outputCharset() { return Charset::Cp437; }
  // Writes count bytes already in the output's character set (outputCharset): the code page
  // 437 text that writeBytes would take, with each byte from 0x80 up already in its UTF-8 form
  // on a Utf8 output, and no conversion left to do. In call order with every other write. By
  // default writeBytes, which is the same for the default Cp437.
  virtual void writeConverted(const char* text, std::size_t count) { writeBytes(text, count); }
  // Writes text and a newline.
  virtual void writeLine(const char* text) = 0;
  // Writes text and a newline byte for byte, whatever character set the output shows: a line
  // that holds the machine's own bytes (a command naming host paths), which no conversion may
  // change. By default writeLine.
  virtual void writeMachineLine(const char* text) { writeLine(text); }
  // Writes a UTF-8 text (a name as the machine stores it) and returns the characters written:
  // on an output that shows UTF-8 the characters themselves, otherwise each as its code page
  // 437 byte, or "?" where code page 437 has none. A control character, and a byte that is
  // not part of a well-formed sequence, shows as "?", so that no name can break a line or
  // drive a terminal. By default the code page 437 form, through writeChar.
  virtual int writeUnicode(const char* text);
  // Writes text and a newline to standard error, after making the output so far visible:
  // diagnostics that a report or a generated script must not hold.
  virtual void writeDiagnostic(const char* text) = 0;
  // Makes everything written so far visible (before a key is awaited).
  virtual void flushOutput() = 0;
  // Whether standard output is a terminal (a screen pause then has someone to ask).
  virtual bool outputIsTerminal() = 0;
  // The lines of the terminal that standard output shows on, or 0 when it is no terminal or
  // does not tell.
  virtual int screenRows() { return 0; }
};

// Splits path: drive is the first two characters when the second is a colon, else empty; of
// the rest, directory runs up to and including the last backslash or slash, baseName from
// there up to the last dot, extension from that dot (included) to the end. An absent part is
// empty; each part keeps at most 255 characters.
PathParts splitPath(const char* path);

}  // namespace kestan
