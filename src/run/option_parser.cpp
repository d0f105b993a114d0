#include "run/option_parser.h"

#include <cstring>
#include <iterator>
#include <string>

#include "dates/dos_date.h"
#include "model/settings.h"
#include "platform/dos_path.h"
#include "platform/printable.h"

namespace kestan {

namespace {

constexpr const char* usageLines[] = {
    "Usage:",
    " KESTAN [<filespec>...] [-S][-P][-Rx][-B<size>][-O\"<command>\"][-X<filespec>]",
    "<filespec>s are the areas to scan (directories or wildcards,drive list allowed)",
    "for example, DE:\\*.* means all directories in the root of drives D and E",
    "Switches:",
    " -S don't scan subdirectories",
    " -X exclude the indicated filespecs from all scans",
    " -P don't page output for screen (-PP pages output for printer)",
    " -L specify page size (default 24 for screen 60 for printer)",
    " -M specify left margin (default zero)",
    " -R report All directories, with Some matching files, with No matching files",
    "    in Tree format, 1 level only, 2 levels only",
    " -B specify big file size in bytes (default 500000)",
    " -C criteria for inclusion.  -CA archive bit, -CH hidden, -CG<size>, -CL<size>",
    "    files with size greater/less than size, -CB<date>, -CS<date> update before/",
    "    since date",
    " -O output string in quotes with substitution.  %F% means fully",
    "    qualified dir name.  %P% path name, %D% parent name, %N% file name only.",
    "    %G% is >, %L% is <, %B% is |, and \\n is be new line.",
    "    Example: -O\"RD %F%\\n\" will output delete commands for all directories.",
    " -F column format of report.  Data is field letter codes and widths, where",
    "    A=#archive, H=#hidden, Y=#system, B=#big, E=#executable, R=#readonly",
    "    C=#total, N=name&tree, S=size, O=size w/overhead, D=date, X=spacing",
};

constexpr std::size_t argBufferSize = 260;

bool isColumnLetter(char c) {
  return c != '\0' && std::strchr("ABCDEHNORSXY", c) != nullptr;
}

// The machine's state for one call of parseOptions: the state, the write position and the
// work variables. Text written past its field's limit makes the switches invalid, so nothing
// is ever written beyond a field.
struct Parser {
  DosServices& dos;
  ParseState state = ParseState::Between;
  char argBuffer[argBufferSize] = {};
  std::size_t argLength = 0;
  char pendingLetter = 0;
  std::int16_t columnIndex = -1;
  char* text = nullptr;  // the area, exclusion or template being written
  std::size_t textLength = 0;
  std::size_t textCapacity = 0;

  void beginText(char* destination, std::size_t capacity) {
    text = destination;
    text[0] = '\0';
    textLength = 0;
    textCapacity = capacity;
  }
  void appendToText(char c) {
    if (textLength + 1 >= textCapacity) {
      state = ParseState::Invalid;
      return;
    }
    text[textLength++] = c;
    text[textLength] = '\0';
  }
  void clearArg() {
    argLength = 0;
    argBuffer[0] = '\0';
  }
  void appendToArg(char c) {
    if (argLength + 1 >= argBufferSize) {
      state = ParseState::Invalid;
      return;
    }
    argBuffer[argLength++] = c;
    argBuffer[argLength] = '\0';
  }

  void storeNumber() {
    std::int64_t value = convertNumber(argBuffer);
    switch (pendingLetter) {
      case 'B':
        settings.bigFileBytes = value;
        break;
      case 'L':
        settings.pageLength = static_cast<std::int16_t>(static_cast<std::uint16_t>(value));
        break;
      case 'M':
        settings.leftMargin = static_cast<std::int16_t>(static_cast<std::uint16_t>(value));
        break;
    }
  }

  // Ends a -CB, -CG, -CL or -CS argument; the letter is the buffer's first character.
  void storeCriterion() {
    const char* argument = argBuffer + 1;
    switch (argBuffer[0]) {
      case 'B':
      case 'S': {
        DosDate date = parseDateArg(argument, todayOf(dos, settings.startTime));
        if (date == noValidDate) {
          state = ParseState::Invalid;
          return;
        }
        (argBuffer[0] == 'B' ? settings.beforeDate : settings.sinceDate) = date;
        break;
      }
      case 'G':
      case 'L': {
        std::int64_t size = convertNumber(argument);
        if (size == 0) {
          state = ParseState::Invalid;
          return;
        }
        (argBuffer[0] == 'G' ? settings.minSize : settings.maxSize) = size;
        break;
      }
    }
    state = ParseState::Between;
  }

  void togglePaging() { settings.pagingMode = settings.pagingMode == 0 ? 1 : 0; }

  void storeColumnWidth() {
    if (columnIndex >= 0) {
      columnTable[columnIndex].width =
          static_cast<std::int8_t>(static_cast<std::uint8_t>(convertNumber(argBuffer)));
    }
  }

  // One function per state: each takes the next character of a source (c as typed, folded
  // as upper case) and moves the machine on.
  void between(char c, char folded) {
    if (c == ' ') return;
    if (c == '-' || c == '/') {
      state = ParseState::SwitchLetter;
      return;
    }
    if (settings.inputCount == maxInputSpecs) {
      dos.writeLine("Too many input specifications");
      dos.exitProgram(99);
    }
    beginText(settings.inputSpecs[settings.inputCount++], specBufferSize);
    state = ParseState::InSpec;
    appendToText(folded);
  }

  void inSpec(char c, char folded) {
    if (c == ' ' || c == ',') {
      state = ParseState::Between;
    } else {
      appendToText(folded);
    }
  }

  void switchLetter(char /*c*/, char folded) {
    switch (folded) {
      case ' ':
        state = ParseState::Between;
        return;
      case 'B':
      case 'L':
      case 'M':
        pendingLetter = folded;
        clearArg();
        state = ParseState::NumberArg;
        return;
      case 'C':
        ++settings.criteriaCount;
        clearArg();
        state = ParseState::CriterionLetter;
        return;
      case 'F':
        columnIndex = -1;
        clearArg();
        state = ParseState::ColumnFormat;
        return;
      case 'O':
        settings.commandMode ^= 1;
        state = ParseState::TemplateOpen;
        return;
      case 'P':
        state = ParseState::PagingLetter;
        return;
      case 'R':
        state = ParseState::ReportLetter;
        return;
      case 'S':
        settings.scanSubdirs ^= 1;
        return;
      case 'X':
        if (settings.excludeCount == maxExcludeSpecs) {
          dos.writeLine("Too many exclusion specifications");
          dos.exitProgram(99);
        }
        beginText(settings.excludeSpecs[settings.excludeCount++], specBufferSize);
        state = ParseState::InSpec;
        return;
      default:
        state = ParseState::Invalid;
        return;
    }
  }

  void templateOpen(char c, char /*folded*/) {
    if (c == '"') {
      beginText(settings.commandTemplate, templateBufferSize);
      state = ParseState::InTemplate;
    } else {
      state = ParseState::Invalid;
    }
  }

  void inTemplate(char c, char /*folded*/) {
    if (c == '"') {
      state = ParseState::Between;
    } else {
      appendToText(c);
    }
  }

  void numberArg(char c, char /*folded*/) {
    if (c == ' ') {
      storeNumber();
      state = ParseState::Between;
    } else {
      appendToArg(c);
    }
  }

  void reportLetter(char /*c*/, char folded) {
    if (folded != '\0' && std::strchr("12ANST", folded) != nullptr) {
      settings.reportMode = folded;
      state = ParseState::Between;
    } else {
      state = ParseState::Invalid;
    }
  }

  void criterionLetter(char /*c*/, char folded) {
    switch (folded) {
      case 'A':
        settings.archiveOnly ^= 1;
        state = ParseState::Between;
        return;
      case 'H':
        settings.includeHidden ^= 1;
        state = ParseState::Between;
        return;
      case 'B':
      case 'G':
      case 'L':
      case 'S':
        clearArg();
        appendToArg(folded);
        state = ParseState::CriterionArg;
        return;
      default:
        state = ParseState::Invalid;
        return;
    }
  }

  void criterionArg(char c, char /*folded*/) {
    if (c == ' ') {
      storeCriterion();
    } else {
      appendToArg(c);
    }
  }

  void pagingLetter(char c, char folded) {
    if (c == ' ') {
      togglePaging();
      state = ParseState::Between;
    } else if (folded == 'P') {
      settings.pagingMode = settings.pagingMode == 2 ? 1 : 2;
      state = ParseState::Between;
    } else {
      state = ParseState::Invalid;
    }
  }

  void columnFormat(char c, char folded) {
    if (c >= '0' && c <= '9') {
      if (columnIndex == -1) {
        state = ParseState::Invalid;
      } else {
        appendToArg(c);
      }
      return;
    }
    storeColumnWidth();
    clearArg();
    ++columnIndex;
    if (folded == ' ') {
      columnTable[columnIndex] = {'Z', 0};
      state = ParseState::Between;
    } else if (isColumnLetter(folded)) {
      if (columnIndex >= columnTableSize - 1) {
        state = ParseState::Invalid;
      } else {
        columnTable[columnIndex].letter = folded;
      }
    } else {
      state = ParseState::Invalid;
    }
  }

  void invalid(char /*c*/, char /*folded*/) {}

  void step(char c) {
    using StateFunction = void (Parser::*)(char, char);
    // In the order of ParseState.
    static constexpr StateFunction states[] = {
        &Parser::between,      &Parser::inSpec,          &Parser::switchLetter,
        &Parser::templateOpen, &Parser::inTemplate,      &Parser::numberArg,
        &Parser::reportLetter, &Parser::criterionLetter, &Parser::criterionArg,
        &Parser::pagingLetter, &Parser::columnFormat,    &Parser::invalid,
    };
    static_assert(std::size(states) == static_cast<std::size_t>(ParseState::Invalid) + 1);
    (this->*states[static_cast<std::size_t>(state)])(c, foldUpper(c));
  }

  void endOfSource() {
    switch (state) {
      case ParseState::InSpec:
      case ParseState::InTemplate:
        state = ParseState::Between;
        return;
      case ParseState::NumberArg:
        storeNumber();
        state = ParseState::Between;
        return;
      case ParseState::CriterionArg:
        storeCriterion();
        return;
      case ParseState::PagingLetter:
        togglePaging();
        state = ParseState::Between;
        return;
      case ParseState::ColumnFormat:
        storeColumnWidth();
        ++columnIndex;
        columnTable[columnIndex] = {'Z', 0};
        state = ParseState::Between;
        return;
      default:
        return;
    }
  }

  // Reads one source; returns false when the switches became invalid.
  bool readSource(const char* source, std::size_t length) {
    state = ParseState::Between;
    for (std::size_t i = 0; i < length && source[i] != '\0'; ++i) {
      step(source[i]);
      if (state == ParseState::Invalid) return false;
    }
    endOfSource();
    return state != ParseState::Invalid;
  }
};

}  // namespace

std::int64_t convertNumber(const char* text) {
  const char* p = text;
  while (*p == ' ' || *p == '\t') ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  std::int64_t value = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    int digit = *p - '0';
    if (value > (INT64_MAX - digit) / 10) {
      value = INT64_MAX;
      while (*p >= '0' && *p <= '9') ++p;
      break;
    }
    value = value * 10 + digit;
  }
  return negative ? -value : value;
}

namespace {

// KESTANFORMAT: "report" (or unset, or empty) for the report, "jsonl" for records. Any other
// value, and records asked for together with -O, stop the run with one line saying why.
void readOutputFormat(DosServices& dos) {
  const char* format = dos.getEnvironment("KESTANFORMAT");
  if (format == nullptr || *format == '\0' || equalsIgnoringCase(format, "report")) return;
  if (!equalsIgnoringCase(format, "jsonl")) {
    std::string line = "KESTANFORMAT=";
    line += printable(format);
    line += ": unknown output format (use report or jsonl)";
    dos.writeDiagnostic(line.c_str());
    dos.exitProgram(99);
  }
  if (settings.commandMode) {
    dos.writeDiagnostic(
        "KESTANFORMAT=jsonl and -O contradict each other: records or command lines, not both");
    dos.exitProgram(99);
  }
  settings.jsonRecords = 1;
}

// KESTANVIEW: "dos" (or unset, or empty) for the DOS view, "native" for the names as stored and
// host paths in command lines. Any other value stops the run with one line saying why.
void readView(DosServices& dos) {
  const char* view = dos.getEnvironment("KESTANVIEW");
  if (view == nullptr || *view == '\0' || equalsIgnoringCase(view, "dos")) return;
  if (!equalsIgnoringCase(view, "native")) {
    std::string line = "KESTANVIEW=";
    line += printable(view);
    line += ": unknown view (use dos or native)";
    dos.writeDiagnostic(line.c_str());
    dos.exitProgram(99);
  }
  settings.nativeView = 1;
}

}  // namespace

CalendarDay todayOf(DosServices& dos, std::int64_t time) {
  const LocalTime local = dos.localTime(time);
  return {1900 + local.year, local.month + 1, local.day};
}

void printUsage(DosServices& dos) {
  for (const char* line : usageLines) dos.writeLine(line);
}

void parseOptions(DosServices& dos) {
  resetSettings();

  Parser parser{dos};
  bool valid = true;
  const char* environment = dos.getEnvironment("KESTANCMD");
  if (environment != nullptr) valid = parser.readSource(environment, std::strlen(environment));
  if (valid) {
    std::string tail = dos.commandTail();
    valid = parser.readSource(tail.data(), tail.size());
  }
  valid = finishSettings(!valid, dos.screenRows());
  readOutputFormat(dos);
  readView(dos);
  if ((settings.commandMode == 0 && settings.jsonRecords == 0) || !valid) printBanner(dos);
  if (!valid) {
    printUsage(dos);
    dos.exitProgram(99);
  }
}

}  // namespace kestan
