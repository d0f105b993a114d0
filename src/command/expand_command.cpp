#include "command/expand_command.h"

#include "platform/dos_path.h"
#include "platform/dos_services.h"

namespace kestan {

namespace {

enum class ExpandState { Literal, AfterBackslash, AfterPercent, AfterCode };

bool isCodeLetter(char c) {
  switch (foldUpper(c)) {
    case 'B':
    case 'D':
    case 'F':
    case 'G':
    case 'L':
    case 'N':
    case 'P':
      return true;
    default:
      return false;
  }
}

// The output of one expansion: stores the first size - 1 characters it is given and drops
// the rest, so that the terminator always has room.
struct Output {
  char* position;
  std::int16_t room;

  void emit(char c) {
    if (room <= 0) return;
    --room;
    if (room > 0) *position++ = c;
  }
  void emit(const char* text) {
    for (; *text != '\0'; ++text) emit(*text);
  }
};

void emitSubstitution(Output& output, char codeLetter, const char* path) {
  const char letter = foldUpper(codeLetter);
  if (letter == 'F') {
    output.emit(path);
  } else if (letter == 'G') {
    output.emit('>');
  } else if (letter == 'L') {
    output.emit('<');
  } else if (letter == 'B') {
    output.emit('|');
  } else {
    const PathParts parts = splitPath(path);
    if (letter == 'P') {
      output.emit(parts.drive);
      output.emit(parts.directory);
    } else if (letter == 'D') {
      output.emit(parts.directory);
    } else if (letter == 'N') {
      output.emit(parts.baseName);
      output.emit(parts.extension);
    }
  }
}

}  // namespace

void expandCommand(std::int16_t size, char* out, const char* templateText, const char* path) {
  if (size < 1) return;
  Output output{out, size};
  ExpandState state = ExpandState::Literal;
  char codeLetter = '\0';
  for (const char* next = templateText; *next != '\0'; ++next) {
    const char c = *next;
    switch (state) {
      case ExpandState::Literal:
        if (c == '%') {
          state = ExpandState::AfterPercent;
        } else if (c == '\\') {
          state = ExpandState::AfterBackslash;
        } else {
          output.emit(c);
        }
        break;
      case ExpandState::AfterBackslash:
        if (c == 'n' || c == 'N') {
          output.emit('\n');
        } else {
          output.emit('\\');
          output.emit(c);
        }
        state = ExpandState::Literal;
        break;
      case ExpandState::AfterPercent:
        if (isCodeLetter(c)) {
          codeLetter = c;
          state = ExpandState::AfterCode;
        } else if (c == '%') {
          output.emit('%');
        } else if (c == '\\') {
          output.emit('%');
          state = ExpandState::AfterBackslash;
        } else {
          output.emit('%');
          output.emit(c);
          state = ExpandState::Literal;
        }
        break;
      case ExpandState::AfterCode:
        if (c == '%') {
          emitSubstitution(output, codeLetter, path);
          state = ExpandState::Literal;
        } else {
          output.emit('%');
          output.emit(codeLetter);
          if (c == '\\') {
            state = ExpandState::AfterBackslash;
          } else {
            output.emit(c);
            state = ExpandState::Literal;
          }
        }
        break;
    }
  }
  *output.position = '\0';
}

}  // namespace kestan
