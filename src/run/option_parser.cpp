#include "run/option_parser.h"

#include <cstring>
#include <iterator>
#include <string>

#include "dates/dos_date.h"
#include "model/refusal.h"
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
// is ever written beyond a field. Where the reading stops, the parser keeps why and where, so
// that the refusal can name the text it stopped at.
struct Parser {
  explicit Parser(DosServices& services) : dos(services) {}

  DosServices& dos;
  // Reading on past a stop, only to learn whether the text left asks for command lines: a
  // word that would stop the reading is skipped, and areas past the limit go to spare.
  bool rehearsal = false;
  ParseState state = ParseState::Between;
  const char* source = nullptr;  // the source being read, its length, the character at hand
  std::size_t sourceLength = 0;
  std::size_t position = 0;
  std::size_t wordStart = 0;           // where the word at hand begins in source
  std::string reason;                  // why the reading stopped; empty while it goes on
  const char* stopMessage = nullptr;   // the message of a limit that stopped the reading
  std::string stoppedAt;               // the text the reading stopped at
  const char* layoutSource = nullptr;  // where the last -F begins
  std::size_t layoutStart = 0;
  char spare[specBufferSize] = {};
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
  // Makes the switches invalid, keeping the first reason and the text it names: the word at
  // hand up to and including the character read, or to its end when whole is set.
  void refuse(const std::string& why, bool whole = false) {
    state = ParseState::Invalid;
    if (!reason.empty()) return;
    reason = why;
    std::size_t end = position < sourceLength ? position + 1 : sourceLength;
    if (whole) {
      end = wordStart;
      while (end < sourceLength && source[end] != ' ' && source[end] != ',' &&
             source[end] != '\0') {
        ++end;
      }
    }
    while (end > wordStart && (source[end - 1] == ' ' || source[end - 1] == '\0')) --end;
    stoppedAt.assign(source + wordStart, end - wordStart);
  }
  void appendToText(char c) {
    if (textLength + 1 >= textCapacity) {
      refuse("longer than " + std::to_string(textCapacity - 1) + " characters");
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
      refuse("longer than " + std::to_string(argBufferSize - 1) + " characters");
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
          refuse("not a date this program accepts");
          return;
        }
        (argBuffer[0] == 'B' ? settings.beforeDate : settings.sinceDate) = date;
        break;
      }
      case 'G':
      case 'L': {
        std::int64_t size = convertNumber(argument);
        if (size == 0) {
          refuse("the size must not be 0");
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
    wordStart = position;
    if (c == '-' || c == '/') {
      state = ParseState::SwitchLetter;
      return;
    }
    if (settings.inputCount == maxInputSpecs) {
      if (!rehearsal) {
        stopMessage = "Too many input specifications";
        refuse("too many areas (at most " + std::to_string(maxInputSpecs) + ")", true);
        return;
      }
      beginText(spare, specBufferSize);
    } else {
      beginText(settings.inputSpecs[settings.inputCount++], specBufferSize);
    }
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
        layoutSource = source;
        layoutStart = wordStart;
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
          if (!rehearsal) {
            stopMessage = "Too many exclusion specifications";
            refuse("too many exclusions (at most " + std::to_string(maxExcludeSpecs) + ")", true);
            return;
          }
          beginText(spare, specBufferSize);
        } else {
          beginText(settings.excludeSpecs[settings.excludeCount++], specBufferSize);
        }
        state = ParseState::InSpec;
        return;
      default:
        refuse("unknown switch");
        return;
    }
  }

  void templateOpen(char c, char /*folded*/) {
    if (c == '"') {
      beginText(settings.commandTemplate, templateBufferSize);
      state = ParseState::InTemplate;
    } else {
      refuse("the template must follow at once, in double quotes");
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
      settings.changedOnly = 0;
      state = ParseState::Between;
    } else if (folded == 'C') {
      // What changed since a baseline: the lines of mode A whose subtree changed.
      settings.reportMode = 'A';
      settings.changedOnly = 1;
      state = ParseState::Between;
    } else {
      refuse("unknown report mode (use 1, 2, A, N, S or T)");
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
        refuse("unknown criterion (use A, H, B, S, G or L)");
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
      refuse("unknown paging switch (use -P or -PP)");
    }
  }

  void columnFormat(char c, char folded) {
    if (c >= '0' && c <= '9') {
      if (columnIndex == -1) {
        refuse("a width before the first column letter");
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
        refuse("more than " + std::to_string(columnTableSize - 1) + " columns");
      } else {
        columnTable[columnIndex].letter = folded;
      }
    } else {
      refuse("unknown column letter (use A, B, C, D, E, H, N, O, R, S, X or Y)");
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

  // Reads one source; returns false when the switches became invalid. Rehearsing, it skips
  // the rest of a word that would stop the reading and goes on.
  bool readSource(const char* text, std::size_t length) {
    source = text;
    sourceLength = length;
    state = ParseState::Between;
    for (position = 0; position < length && text[position] != '\0'; ++position) {
      step(text[position]);
      if (state != ParseState::Invalid) continue;
      if (!rehearsal) return false;
      while (position + 1 < length && text[position + 1] != ' ' && text[position + 1] != '\0') {
        ++position;
      }
      state = ParseState::Between;
    }
    sourceLength = position;
    endOfSource();
    if (rehearsal) state = ParseState::Between;
    return state != ParseState::Invalid;
  }

  // The line on standard error that says what was refused.
  std::string refusal(bool inEnvironment) const {
    std::string line = inEnvironment ? "KESTANCMD: " : "";
    if (!stoppedAt.empty()) line += printable(stoppedAt.c_str()) + ": ";
    return line + reason;
  }

  // The text of the last -F, up to its end.
  std::string lastLayout() const {
    if (layoutSource == nullptr) return std::string();
    std::size_t end = layoutStart;
    while (layoutSource[end] != '\0' && layoutSource[end] != ' ') ++end;
    return std::string(layoutSource + layoutStart, end - layoutStart);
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
  const bool records = equalsIgnoringCase(format, "jsonl");
  const bool export_ = equalsIgnoringCase(format, "ncdu");
  if (!records && !export_) {
    std::string line = "KESTANFORMAT=";
    line += printable(format);
    line += ": unknown output format (use report, jsonl or ncdu)";
    dos.writeDiagnostic(line.c_str());
    dos.exitProgram(99);
  }
  if (settings.commandMode) {
    dos.writeDiagnostic(records ? "KESTANFORMAT=jsonl and -O contradict each other: records or "
                                  "command lines, not both"
                                : "KESTANFORMAT=ncdu and -O contradict each other: an export or "
                                  "command lines, not both");
    dos.exitProgram(99);
  }
  if (records) {
    settings.jsonRecords = 1;
    return;
  }
  // An export holds one tree: one area, on one drive.
  int areas = 0;
  for (int i = 0; i < settings.inputCount; ++i) {
    const char* colon = std::strchr(settings.inputSpecs[i], ':');
    areas += colon == nullptr ? 1 : static_cast<int>(colon - settings.inputSpecs[i]);
  }
  if (areas > 1) {
    dos.writeDiagnostic(
        "KESTANFORMAT=ncdu exports one area: name one directory (or one drive), not several");
    dos.exitProgram(99);
  }
  settings.ncduExport = 1;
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
  for (const char* line : usageLines) writeStopLine(dos, line);
}

std::string usageText() {
  std::string text;
  for (const char* line : usageLines) {
    text += line;
    text += '\n';
  }
  return text;
}

namespace {

// Whether the text the parser left unread turns command mode on: the parser reads it on, from
// the word after the one it stopped at, with the settings put back afterwards. Where a
// refusal's words go depends on it, so that a script never holds them.
bool commandModeAfterStop(DosServices& dos, const Parser& stopped, bool inEnvironment,
                          const std::string& tail) {
  const RunSettings keptSettings = settings;
  const ColumnTable keptColumns = columnTable;
  Parser rest(dos);
  rest.rehearsal = true;
  std::size_t from = stopped.position;
  while (from < stopped.sourceLength && stopped.source[from] != ' ' &&
         stopped.source[from] != '\0') {
    ++from;
  }
  if (from < stopped.sourceLength) {
    rest.readSource(stopped.source + from, stopped.sourceLength - from);
  }
  if (inEnvironment) rest.readSource(tail.data(), tail.size());
  const std::uint8_t commandMode = settings.commandMode;
  settings = keptSettings;
  columnTable = keptColumns;
  return commandMode != 0;
}

bool recordsAsked(DosServices& dos) {
  const char* format = dos.getEnvironment("KESTANFORMAT");
  return format != nullptr &&
         (equalsIgnoringCase(format, "jsonl") || equalsIgnoringCase(format, "ncdu"));
}

}  // namespace

void parseOptions(DosServices& dos) {
  resetSettings();

  Parser parser(dos);
  bool valid = true;
  bool stoppedInEnvironment = false;
  const std::string tail = dos.commandTail();
  const char* environment = dos.getEnvironment("KESTANCMD");
  if (environment != nullptr) {
    valid = parser.readSource(environment, std::strlen(environment));
    stoppedInEnvironment = !valid;
  }
  if (valid) valid = parser.readSource(tail.data(), tail.size());
  if (!valid) {
    settings.commandMode = commandModeAfterStop(dos, parser, stoppedInEnvironment, tail) ? 1 : 0;
  }
  if (parser.stopMessage != nullptr) {
    // A limit stops the run at once, with no banner and no usage text.
    if (recordsAsked(dos)) settings.jsonRecords = 1;
    const std::string refusal = parser.refusal(stoppedInEnvironment);
    refuseRun(dos, parser.stopMessage, refusal.c_str());
  }
  const bool readWhole = valid;
  valid = finishSettings(!valid, dos.screenRows());
  readOutputFormat(dos);
  readView(dos);
  if (!valid) {
    std::string refusal;
    if (readWhole) {
      refusal = printable(parser.lastLayout().c_str()) + ": invalid column layout";
    } else {
      refusal = parser.refusal(stoppedInEnvironment);
    }
    if (outputIsForPrograms()) {
      for (const char* line : bannerText) dos.writeDiagnostic(line);
    } else {
      printBanner(dos);
    }
    printUsage(dos);
    refuseRun(dos, nullptr, refusal.c_str());
  }
  if (!outputIsForPrograms()) printBanner(dos);
}

}  // namespace kestan
