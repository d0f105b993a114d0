#include "command/expand_command.h"

#include <string>
#include <type_traits>
#include <vector>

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

// Where the template stands for a POSIX shell, read character by character as it is written
// out: outside quotes, inside single quotes or inside double quotes, with the command
// substitutions "$(...)" and "`...`" that open a fresh context inside either of the others.
// The substitutions of the codes are written so that they leave the context as it was.
class ShellContext {
 public:
  enum class Quote { None, Single, Double };

  ShellContext() { frames_.push_back({Quote::None, Opener::Start, 0}); }

  Quote quote() const { return frames_.back().quote; }

  // text as one literal word, or part of one, in the context of the moment.
  std::string literal(std::string_view text, bool globsStay) const {
    std::string written;
    switch (quote()) {
      case Quote::None:
        written = globsStay ? quotedUnlessPlainPattern(text) : shellQuoted(text);
        break;
      case Quote::Single:
        for (char c : text) written += c == '\'' ? std::string("'\\''") : std::string(1, c);
        break;
      case Quote::Double:
        for (char c : text) {
          if (c == '$' || c == '`' || c == '"' || c == '\\') written += '\\';
          written += c;
        }
        break;
    }
    // Each backquoted substitution around the word takes one level of backslashes away from
    // before "$", "`" and "\" (and '"' when the substitution stands inside double quotes)
    // before its text is read: give each level its own.
    for (std::size_t k = frames_.size(); k-- > 1;) {
      if (frames_[k].opener != Opener::Backquote) continue;
      const bool inDouble = frames_[k - 1].quote == Quote::Double;
      std::string escaped;
      for (char c : written) {
        if (c == '$' || c == '`' || c == '\\' || (inDouble && c == '"')) escaped += '\\';
        escaped += c;
      }
      written = std::move(escaped);
    }
    return written;
  }

  // The template's own character c goes out.
  void read(char c) {
    const char previous = previous_;
    previous_ = c;
    if (escaped_) {
      escaped_ = false;
      return;
    }
    Frame& frame = frames_.back();
    switch (frame.quote) {
      case Quote::Single:
        if (c == '\'') frames_.pop_back();
        return;
      case Quote::Double:
        if (c == '\\') {
          escaped_ = true;
        } else if (c == '"') {
          frames_.pop_back();
        } else if (c == '`') {
          frames_.push_back({Quote::None, Opener::Backquote, 0});
        } else if (c == '(' && previous == '$') {
          frames_.push_back({Quote::None, Opener::Parenthesis, 0});
        }
        return;
      case Quote::None:
        if (c == '\\') {
          escaped_ = true;
        } else if (c == '\'') {
          frames_.push_back({Quote::Single, Opener::Quote, 0});
        } else if (c == '"') {
          frames_.push_back({Quote::Double, Opener::Quote, 0});
        } else if (c == '`') {
          if (frame.opener == Opener::Backquote) {
            frames_.pop_back();
          } else {
            frames_.push_back({Quote::None, Opener::Backquote, 0});
          }
        } else if (c == '(') {
          if (previous == '$') {
            frames_.push_back({Quote::None, Opener::Parenthesis, 0});
          } else if (frame.opener == Opener::Parenthesis) {
            ++frame.openParentheses;
          }
        } else if (c == ')' && frame.opener == Opener::Parenthesis) {
          if (frame.openParentheses > 0) {
            --frame.openParentheses;
          } else {
            frames_.pop_back();
          }
        }
        return;
    }
  }

 private:
  enum class Opener { Start, Quote, Parenthesis, Backquote };
  struct Frame {
    Quote quote;
    Opener opener;
    int openParentheses;  // "(" not yet closed inside a "$(...)"
  };

  // A pattern outside quotes keeps its wildcards for the shell, as the user typed them; any
  // other character a shell could read makes it quoted whole.
  static std::string quotedUnlessPlainPattern(std::string_view text) {
    for (char c : text) {
      const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                         (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-' || c == '+' ||
                         c == '*' || c == '?';
      if (!plain) return shellQuoted(text);
    }
    return std::string(text);
  }

  std::vector<Frame> frames_;
  bool escaped_ = false;  // the last character was a backslash that quotes the next
  char previous_ = '\0';
};

// The output of a host command: grows as needed, and follows the shell's context of what the
// template writes.
struct GrowingOutput {
  std::string text;
  ShellContext context;
  void emit(char c) {
    context.read(c);
    text += c;
  }
  void emit(const char* more) {
    for (; *more != '\0'; ++more) emit(*more);
  }
  void emitLiteral(std::string_view word, bool globsStay) {
    text += context.literal(word, globsStay);
  }
};

// The host path of a directory with a trailing "/", the root's alone.
std::string hostDirectoryForm(const char* hostDirectory) {
  std::string directory = hostDirectory;
  if (directory.empty() || directory.back() != '/') directory += '/';
  return directory;
}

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

// The host form: %P%, %D% and %F% name the host path, %N% the pattern; each written as a
// literal word in the template's context, so that no name, however made, can end a quote or
// start a command. %G%, %L% and %B% are the template's own characters.
void emitSubstitution(GrowingOutput& output, char codeLetter, const char* path,
                      const char* hostDirectory) {
  const char letter = foldUpper(codeLetter);
  const PathParts parts = splitPath(path);
  std::string pattern = parts.baseName;
  pattern += parts.extension;
  if (letter == 'F' || letter == 'P' || letter == 'D') {
    std::string hostPath = hostDirectoryForm(hostDirectory);
    if (letter == 'F') hostPath += pattern;
    output.emitLiteral(hostPath, false);
  } else if (letter == 'N') {
    output.emitLiteral(pattern, true);
  } else if (letter == 'G') {
    output.emit('>');
  } else if (letter == 'L') {
    output.emit('<');
  } else if (letter == 'B') {
    output.emit('|');
  }
}

template <typename Out>
void expandInto(Out& output, const char* templateText, const char* path,
                const char* hostDirectory) {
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
          if constexpr (std::is_same_v<Out, GrowingOutput>) {
            emitSubstitution(output, codeLetter, path, hostDirectory);
          } else {
            emitSubstitution(output, codeLetter, path);
          }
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
}

}  // namespace

void expandCommand(std::int16_t size, char* out, const char* templateText, const char* path) {
  if (size < 1) return;
  Output output{out, size};
  expandInto(output, templateText, path, nullptr);
  *output.position = '\0';
}

std::string expandHostCommand(const char* templateText, const char* path,
                              const char* hostDirectory) {
  GrowingOutput output;
  expandInto(output, templateText, path, hostDirectory);
  return output.text;
}

std::string shellQuoted(std::string_view text) {
  bool plain = !text.empty();
  for (char c : text) {
    const bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '/' || c == '.' || c == '_' || c == '-' || c == '+';
    if (!safe) plain = false;
  }
  if (plain) return std::string(text);
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  quoted += '\'';
  return quoted;
}

}  // namespace kestan
