// A strict reader of one flat JSON object (string, number, true, false and null values, and
// arrays of strings), for tests that check the program's records: it refuses anything that is
// not valid JSON.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kestan::testing {

struct JsonValue {
  enum class Kind { String, Number, Boolean, Null, Strings } kind = Kind::Null;
  std::string text;                // a string's decoded value (UTF-8), a number's digits
  std::vector<std::string> items;  // an array's strings, decoded
  bool boolean = false;
  long long number() const { return std::stoll(text); }
};

// The members of the object that line holds, or nothing when line is not exactly one valid
// JSON object with values of those kinds (nested objects and other arrays are refused too).
std::optional<std::map<std::string, JsonValue>> parseFlatJson(const std::string& line);

// Whether text is well-formed UTF-8.
bool isValidUtf8(const std::string& text);

}  // namespace kestan::testing
