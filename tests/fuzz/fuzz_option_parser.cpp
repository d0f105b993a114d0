// Fuzz target: the option parser, from KESTANCMD and the command tail to the settings, or to
// the stop with the usage text.
//
// Input: the bytes before the first NUL are the value of KESTANCMD, the bytes after it the
// command tail (which may hold further NULs). An input without a NUL leaves KESTANCMD unset
// and is the command tail as a whole.
//
// Besides the sanitizers' findings, the target stops on settings that break what the rest of
// the program relies on once the parser has returned, and on a stop that is not the usage
// stop or one of the two "Too many" stops, each with status 99 and a last line on standard
// error naming the refusal, and with nothing on standard output in command mode.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "model/settings.h"
#include "run/option_parser.h"
#include "support/memory_volume.h"

using kestan::columnTable;
using kestan::settings;
using kestan::testing::MemoryVolume;
using kestan::testing::ProgramExit;

namespace {

// 15 June 1995, 12:00 UTC: inside the range the days-back form of -CB and -CS accepts.
constexpr std::int64_t fixedNow = 803217600;

void require(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "fuzz_option_parser: %s\n", what);
  std::abort();
}

bool terminatedWithin(const char* text, std::size_t capacity) {
  return std::memchr(text, '\0', capacity) != nullptr;
}

bool endsWithLine(const std::string& output, const char* line) {
  const std::string wanted = std::string(line) + "\n";
  return output.size() >= wanted.size() &&
         output.compare(output.size() - wanted.size(), wanted.size(), wanted) == 0;
}

void checkSettings(const MemoryVolume& dos) {
  require(settings.inputCount >= 1 && settings.inputCount <= kestan::maxInputSpecs,
          "area count out of range");
  require(settings.excludeCount >= 0 && settings.excludeCount <= kestan::maxExcludeSpecs,
          "exclusion count out of range");
  for (int i = 0; i < kestan::maxInputSpecs; ++i) {
    require(terminatedWithin(settings.inputSpecs[i], kestan::specBufferSize),
            "area without terminator");
  }
  for (int i = 0; i < kestan::maxExcludeSpecs; ++i) {
    require(terminatedWithin(settings.excludeSpecs[i], kestan::specBufferSize),
            "exclusion without terminator");
  }
  require(terminatedWithin(settings.commandTemplate, kestan::templateBufferSize),
          "template without terminator");
  require(settings.reportMode != '\0' && std::strchr("12ANST", settings.reportMode) != nullptr,
          "unknown report mode");
  require(settings.pagingMode <= 2, "unknown paging mode");
  require(settings.scanSubdirs <= 1 && settings.commandMode <= 1 && settings.archiveOnly <= 1 &&
              settings.includeHidden <= 1,
          "toggle outside 0 and 1");
  require(settings.pageLength != 0, "page length left undecided");
  require(settings.nameColumnPos >= 0, "valid switches without a name column");

  int end = -1;
  for (int i = 0; i < kestan::columnTableSize; ++i) {
    if (columnTable[i].letter == 'Z') {
      end = i;
      break;
    }
    require(std::strchr("ABCDEHNORSXY", columnTable[i].letter) != nullptr, "unknown column letter");
  }
  require(end >= 0, "column table without its end entry");

  const bool bannerShown = dos.output.find("Version 2.3") != std::string::npos;
  require(bannerShown == (settings.commandMode == 0), "banner shown against command mode");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const char* bytes = reinterpret_cast<const char*>(data);
  MemoryVolume dos;
  dos.now = fixedNow;
  if (const void* nul = std::memchr(data, '\0', size)) {
    const std::size_t split = static_cast<std::size_t>(static_cast<const char*>(nul) - bytes);
    dos.environment["KESTANCMD"] = std::string(bytes, split);
    dos.tail = std::string(bytes + split + 1, size - split - 1);
  } else {
    dos.tail = std::string(bytes, size);
  }

  // -F rewrites the table in place; every input starts from the built-in layout, as a run does.
  kestan::resetColumnTable();
  settings.startTime = fixedNow;
  try {
    kestan::parseOptions(dos);
  } catch (const ProgramExit& exit) {
    require(exit.status == 99, "stop with a status other than 99");
    // The last line on standard error names what was refused; the message before it is on
    // standard output, or, where command lines were asked for, on standard error.
    const std::string& errors = dos.diagnostics;
    const std::size_t cut =
        errors.size() < 2 ? std::string::npos : errors.rfind('\n', errors.size() - 2);
    const std::size_t last = cut == std::string::npos ? 0 : cut + 1;
    require(errors.compare(last, 8, "kestan: ") == 0, "stop without a line naming the refusal");
    require(settings.commandMode == 0 || dos.output.empty(),
            "a stop in command mode wrote to standard output");
    const std::string message = dos.output.empty() ? errors.substr(0, last) : dos.output;
    require(endsWithLine(message,
                         "    C=#total, N=name&tree, S=size, O=size w/overhead, "
                         "D=date, X=spacing") ||
                endsWithLine(message, "Too many input specifications") ||
                endsWithLine(message, "Too many exclusion specifications"),
            "stop without the usage text or a \"Too many\" message");
    return 0;
  }
  checkSettings(dos);
  return 0;
}
