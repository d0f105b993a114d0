// The option parser: KESTANCMD and the command tail, read through one character state machine.
#pragma once

#include <cstdint>
#include <string>

#include "dates/dos_date.h"
#include "platform/dos_services.h"

namespace kestan {

enum class ParseState {
  Between,
  InSpec,
  SwitchLetter,
  TemplateOpen,
  InTemplate,
  NumberArg,
  ReportLetter,
  CriterionLetter,
  CriterionArg,
  PagingLetter,
  ColumnFormat,
  Invalid,
};

// Fills the settings and the column table from KESTANCMD and then the command tail, derives
// the dependent settings and prints the banner (unless command mode is on). Returns only
// when the switches are valid; otherwise it prints the banner and the usage text and ends
// the program with status 99. Too many areas or exclusions end the program with their
// message. Either stop also writes one line on standard error naming the text refused and
// why. Where the command tail (or KESTANCMD) asks for command lines or records, even past the
// point the reading stopped at, the banner, the usage text and the message go to standard
// error, so that standard output holds nothing a script could run. startTime must already be
// set.
void parseOptions(DosServices& dos);

// Writes the usage text: on standard output in report mode, on standard error in command and
// records mode.
void printUsage(DosServices& dos);

// The usage text, each line followed by a newline.
std::string usageText();

// The number conversion of switch arguments: leading blanks and tabs, an optional sign, then
// decimal digits up to the first other character; no digits give 0. Values past the 64-bit
// range stop at its largest value.
std::int64_t convertNumber(const char* text);

// The day that time falls on by the machine's local clock: what a count of days back counts
// from.
CalendarDay todayOf(DosServices& dos, std::int64_t time);

}  // namespace kestan
