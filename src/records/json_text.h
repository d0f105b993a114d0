// JSON text for the records: strings that are always valid UTF-8, whatever bytes they are
// made from. Every character outside ASCII is written as its \u escape, so a record is plain
// ASCII and passes unchanged through any character set the output channel is set to.
#pragma once

#include <string>
#include <string_view>

namespace kestan {

// Appends text as a JSON string, quotes included, reading its bytes as code page 437 (the
// DOS view: FAT names and the paths built from them): bytes from 0x80 up become their code
// page 437 characters; quotes, backslashes and control bytes are escaped.
void appendDosString(std::string& out, std::string_view text);

// Appends text as a JSON string, quotes included, reading its bytes as UTF-8 (a host path):
// well-formed sequences stand for their characters; a byte that does not belong to one stands
// for its code page 437 character, so the record stays valid UTF-8 and no byte is
// lost from sight; quotes, backslashes and control bytes are escaped.
void appendHostString(std::string& out, std::string_view text);

// Whether text is well-formed UTF-8 throughout, so that appendHostString gives back its exact
// bytes.
bool isWellFormedUtf8(std::string_view text);

// Appends text's bytes as a JSON string of two lowercase hexadecimal digits per byte, quotes
// included: "78ff" for the bytes x and 0xFF.
void appendHexString(std::string& out, std::string_view text);

}  // namespace kestan
