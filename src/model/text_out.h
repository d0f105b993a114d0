// Text to the output channel, byte by byte, for the report's writers.
#pragma once

#include "platform/dos_services.h"

namespace kestan {

// Writes text (nothing for nullptr) and returns the characters written.
int writeText(DosServices& dos, const char* text);

// Writes count blanks (none for a count below 1).
void writeSpaces(DosServices& dos, int count);

// Writes the left margin of the settings: leftMargin blanks.
void writeMargin(DosServices& dos);

}  // namespace kestan
