// Fuzz target: command template expansion with any template, any path and any buffer size.
//
// Input: two bytes of buffer size (a signed 16-bit value, low byte first), then the template
// up to the first NUL, then the path up to the next NUL or the end.
//
// The output buffer is a heap block of exactly the size passed (none at all for a size below
// 1), so that a write past it is caught. Besides the sanitizers' findings, the target stops
// when the result is not terminated within the buffer, or when it is not the start of the
// expansion into the largest buffer: a smaller buffer must cut the same text, not change it.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "command/expand_command.h"

namespace {

constexpr std::int16_t largestSize = INT16_MAX;

void require(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "fuzz_expand_command: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const auto bufferSize =
      static_cast<std::int16_t>(static_cast<std::uint16_t>(data[0] | (data[1] << 8)));
  const char* rest = reinterpret_cast<const char*>(data + 2);
  const std::size_t restSize = size - 2;
  const char* nul = static_cast<const char*>(std::memchr(rest, '\0', restSize));
  const std::string templateText(rest, nul != nullptr ? nul : rest + restSize);
  std::string path;
  if (nul != nullptr) {
    const char* pathStart = nul + 1;
    const char* pathEnd = static_cast<const char*>(
        std::memchr(pathStart, '\0', static_cast<std::size_t>(rest + restSize - pathStart)));
    path.assign(pathStart, pathEnd != nullptr ? pathEnd : rest + restSize);
  }

  // An exact-size block; malloc(0) gives a block that every write overruns.
  const std::size_t blockSize = bufferSize > 0 ? static_cast<std::size_t>(bufferSize) : 0;
  char* out = static_cast<char*>(std::malloc(blockSize));
  kestan::expandCommand(bufferSize, out, templateText.c_str(), path.c_str());
  if (bufferSize < 1) {
    std::free(out);
    return 0;
  }
  require(std::memchr(out, '\0', blockSize) != nullptr, "result not terminated in the buffer");

  char* whole = static_cast<char*>(std::malloc(largestSize));
  kestan::expandCommand(largestSize, whole, templateText.c_str(), path.c_str());
  require(std::memchr(whole, '\0', largestSize) != nullptr, "result not terminated in the buffer");
  const std::size_t wholeLength = std::strlen(whole);
  const std::size_t expected = wholeLength < blockSize - 1 ? wholeLength : blockSize - 1;
  require(std::strlen(out) == expected, "a smaller buffer cut the expansion at another length");
  require(std::memcmp(out, whole, expected) == 0, "a smaller buffer changed the expansion");
  std::free(whole);
  std::free(out);
  return 0;
}
