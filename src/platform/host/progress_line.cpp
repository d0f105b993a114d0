#include "platform/host/progress_line.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/cp437.h"

namespace kestan {

namespace {

// A few times a second.
constexpr std::int64_t redrawMilliseconds = 250;

void writeAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t written = ::write(fd, text.data() + done, text.size() - done);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    done += static_cast<std::size_t>(written);
  }
}

// value with thousands commas.
std::string withCommas(std::uint64_t value) {
  std::string digits = std::to_string(value);
  std::string out;
  const std::size_t lead = digits.size() % 3;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i != 0 && (i - lead) % 3 == 0 && i >= lead) out += ',';
    out += digits[i];
  }
  return out;
}

}  // namespace

ProgressLine::ProgressLine(bool active, int terminalFd, std::int64_t delayMs, bool utf8,
                           Clock clock, int columns)
    : active_(active && clock != nullptr),
      fd_(terminalFd),
      showAt_(0),
      utf8_(utf8),
      clock_(std::move(clock)),
      columns_(columns) {
  if (active_) {
    showAt_ = clock_() + delayMs;
    nextDraw_ = showAt_;
  }
}

void ProgressLine::noteDirectory(const char* fileSpec) {
  current_.assign(fileSpec);
  const std::size_t cut = current_.find_last_of('\\');
  if (cut != std::string::npos) current_.resize(cut + 1);
  tick();
}

int ProgressLine::width() const {
  if (columns_ > 0) return columns_;
  winsize size{};
  if (::ioctl(fd_, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 80;
}

std::string ProgressLine::text(int width) const {
  std::string line = withCommas(directories_) + " directories, " + withCommas(files_) + " files: ";
  // The end of the path says most: it is kept, its start cut off when the line is too long.
  // One column stays free so that the terminal does not wrap.
  const int room = width - 1 - static_cast<int>(line.size());
  std::string path;
  for (char c : current_) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) {
      path += '?';
    } else if (byte >= 0x80) {
      path += utf8_ ? std::string(cp437ToUtf8(byte)) : std::string("?");
    } else {
      path += c;
    }
  }
  if (room <= 3) return line.substr(0, width > 1 ? static_cast<std::size_t>(width - 1) : 0);
  // Columns are counted as characters: a UTF-8 character's continuation bytes take none.
  auto columnsOf = [](const std::string& text) {
    int columns = 0;
    for (char c : text) columns += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return columns;
  };
  if (columnsOf(path) > room) {
    std::size_t start = 0;
    while (columnsOf(path.substr(start)) > room - 3) ++start;
    while (start < path.size() && (static_cast<unsigned char>(path[start]) & 0xC0) == 0x80) {
      ++start;
    }
    path = "..." + path.substr(start);
  }
  return line + path;
}

void ProgressLine::tick() {
  const std::int64_t now = clock_();
  if (now < nextDraw_) return;
  nextDraw_ = now + redrawMilliseconds;
  writeAll(fd_, "\r" + text(width()) + "\x1b[K");
  shown_ = true;
}

void ProgressLine::erase() {
  if (!active_ || !shown_) return;
  writeAll(fd_, "\r\x1b[K");
  shown_ = false;
  nextDraw_ = 0;  // drawn again at the next tick once its time has come
  if (nextDraw_ < showAt_) nextDraw_ = showAt_;
}

void ProgressLine::finish() {
  erase();
  active_ = false;
}

}  // namespace kestan
