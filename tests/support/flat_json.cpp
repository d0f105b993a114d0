/*
 * Reads one line of JSON by recursive descent, with a single cursor that moves only forward.
 * parseFlatJson first passes the whole line through isValidUtf8, then drives a Reader through key,
 * colon and value until the closing brace. The Reader's methods return false at the first thing
 * they do not accept, and that false travels straight up to an empty result, so no partly read
 * object reaches a test.
 */
#include "support/flat_json.h"

#include <cstdint>

namespace kestan::testing {

namespace {

struct Reader {
  const std::string& s;
  std::size_t at = 0;

  void skipBlanks() {
    while (at < s.size() && (s[at] == ' ' || s[at] == '\t')) ++at;
  }
  // Skips blanks even when c is not there, so a caller can try one character after another at the
  // same place.
  bool take(char c) {
    skipBlanks();
    if (at < s.size() && s[at] == c) {
      ++at;
      return true;
    }
    return false;
  }
  // Writes cp as one to four bytes: 0x20AC, for one, becomes E2 82 AC. The caller has already
  // joined or refused surrogates, so none arrive here.
  static void appendUtf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  // Needs four digits in either case. On a bad digit the cursor stays past it, which does no harm
  // because the callers give up the whole line.
  bool hex4(std::uint32_t& value) {
    if (at + 4 > s.size()) return false;
    value = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = s[at++];
      value <<= 4;
      if (c >= '0' && c <= '9') {
        value |= c - '0';
      } else if (c >= 'a' && c <= 'f') {
        value |= c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        value |= c - 'A' + 10;
      } else {
        return false;
      }
    }
    return true;
  }
  bool string(std::string& out) {
    if (!take('"')) return false;
    while (at < s.size()) {
      // Read as unsigned, so that bytes from 0x80 up, the parts of multi-byte characters, are not
      // negative and do not fall under the control character test below.
      const auto c = static_cast<unsigned char>(s[at++]);
      if (c == '"') return true;
      if (c < 0x20) return false;
      if (c != '\\') {
        out += static_cast<char>(c);
        continue;
      }
      if (at >= s.size()) return false;
      const char e = s[at++];
      switch (e) {
        case '"':
        case '\\':
        case '/':
          out += e;
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          std::uint32_t cp;
          if (!hex4(cp)) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            std::uint32_t low;
            if (at + 2 > s.size() || s[at] != '\\' || s[at + 1] != 'u') return false;
            at += 2;
            if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
            // Each half carries ten bits above the first 0x10000 code points: D83D DE00 gives
            // 0x10000 + 0xF400 + 0x200 = 0x1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            // A low half with no high half before it stands for no character.
            return false;
          }
          appendUtf8(out, cp);
          break;
        }
        default:
          return false;
      }
    }
    return false;
  }
  bool value(JsonValue& v) {
    skipBlanks();
    if (at >= s.size()) return false;
    if (s[at] == '"') {
      v.kind = JsonValue::Kind::String;
      return string(v.text);
    }
    if (take('[')) {
      v.kind = JsonValue::Kind::Strings;
      if (take(']')) return true;
      // After a comma another string must follow, so ["a",] is refused; the empty array has
      // already returned above.
      do {
        std::string item;
        if (!string(item)) return false;
        v.items.push_back(std::move(item));
      } while (take(','));
      return take(']');
    }
    // Only the start of the text is compared. With "truex" the word matches, and the x left over
    // makes parseFlatJson fail when it looks for a comma or brace.
    for (const char* word : {"true", "false", "null"}) {
      const std::string w(word);
      if (s.compare(at, w.size(), w) == 0) {
        at += w.size();
        v.kind = w == "null" ? JsonValue::Kind::Null : JsonValue::Kind::Boolean;
        v.boolean = w == "true";
        return true;
      }
    }
    v.kind = JsonValue::Kind::Number;
    const std::size_t start = at;
    if (at < s.size() && s[at] == '-') ++at;
    const std::size_t digits = at;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') ++at;
    // Refuses a lone minus and leading zeros such as 007, while 0 passes. Only whole numbers get
    // through: 1.5 stops at the point, which the caller then refuses.
    if (at == digits || (s[digits] == '0' && at - digits > 1)) return false;
    v.text = s.substr(start, at - start);
    return true;
  }
};

}  // namespace

std::optional<std::map<std::string, JsonValue>> parseFlatJson(const std::string& line) {
  if (!isValidUtf8(line)) return std::nullopt;
  Reader reader{line};
  std::map<std::string, JsonValue> members;
  if (!reader.take('{')) return std::nullopt;
  if (!reader.take('}')) {
    do {
      std::string key;
      JsonValue value;
      if (!reader.string(key) || !reader.take(':') || !reader.value(value)) return std::nullopt;
      // emplace does not replace a key already present, so a repeated key refuses the line instead
      // of hiding one of its values.
      if (!members.emplace(key, value).second) return std::nullopt;
    } while (reader.take(','));
    if (!reader.take('}')) return std::nullopt;
  }
  reader.skipBlanks();
  if (reader.at != line.size()) return std::nullopt;
  return members;
}

bool isValidUtf8(const std::string& text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    // The high bits of the first byte give the length of the sequence; 0 marks a byte that cannot
    // start one, such as a continuation byte.
    std::size_t length = c < 0x80         ? 1
                         : (c >> 5) == 6  ? 2
                         : (c >> 4) == 14 ? 3
                         : (c >> 3) == 30 ? 4
                                          : 0;
    // 0xC0 and 0xC1 could only begin a two-byte form of a character that fits in one byte. The
    // length check keeps the loop below inside the text.
    if (length == 0 || (length == 2 && c < 0xC2) || i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    }
    i += length;
  }
  return true;
}

}  // namespace kestan::testing
