#include "platform/common/short_names.h"

#include <algorithm>
#include <cstddef>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "platform/dos_path.h"

namespace kestan {

namespace {

// Whether c (already upper-cased) may appear in a short name.
bool isShortNameChar(char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '-':
    case '@':
    case '^':
    case '_':
    case '`':
    case '{':
    case '}':
    case '~':
      return true;
    default:
      return false;
  }
}

std::string foldedCopy(std::string_view name) {
  std::string folded(name);
  for (char& c : folded) c = foldUpper(c);
  return folded;
}

// The character an alias holds for c.
char aliasChar(char c) {
  char folded = foldUpper(c);
  return isShortNameChar(folded) ? folded : '_';
}

// The base (all of it) and the extension (at most three characters) that the aliases of name
// are built from.
void aliasParts(const std::string& name, std::string& base, std::string& extension) {
  std::size_t start = name.find_first_not_of('.');
  std::string rest = start == std::string::npos ? std::string() : name.substr(start);
  std::size_t lastDot = rest.rfind('.');
  std::string basePart = lastDot == std::string::npos ? rest : rest.substr(0, lastDot);
  std::string extensionPart =
      lastDot == std::string::npos ? std::string() : rest.substr(lastDot + 1);
  base.clear();
  extension.clear();
  for (char c : basePart) {
    if (c != ' ' && c != '.') base += aliasChar(c);
  }
  for (char c : extensionPart) {
    if (c != ' ' && extension.size() < 3) extension += aliasChar(c);
  }
  if (base.empty()) base.push_back('_');
}

std::size_t digitCount(long number) {
  std::size_t digits = 1;
  while (number >= 10) {
    number /= 10;
    ++digits;
  }
  return digits;
}

// The highest alias number: "~9999999" fills all eight characters of the base.
constexpr long maxAliasNumber = 9999999;

}  // namespace

bool isShortName(std::string_view name) {
  std::size_t dot = name.find('.');
  std::string_view base = name.substr(0, dot);
  std::string_view extension =
      dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
  if (base.empty() || base.size() > 8) return false;
  if (dot != std::string_view::npos && (extension.empty() || extension.size() > 3)) return false;
  for (char c : base) {
    if (!isShortNameChar(foldUpper(c))) return false;
  }
  for (char c : extension) {
    if (!isShortNameChar(foldUpper(c))) return false;
  }
  return true;
}

std::vector<std::string> assignShortNames(const std::vector<std::string>& hostNames) {
  // Names that are valid short names keep their own form, upper-cased, unless another name of
  // the directory folds to the same form: then all of them get aliases.
  std::vector<std::string> result(hostNames.size());
  std::vector<std::size_t> keptOnes;
  keptOnes.reserve(hostNames.size());
  bool needAliases = false;
  for (std::size_t i = 0; i < hostNames.size(); ++i) {
    if (isShortName(hostNames[i])) {
      result[i] = foldedCopy(hostNames[i]);
      keptOnes.push_back(i);
    } else {
      needAliases = true;
    }
  }
  std::sort(keptOnes.begin(), keptOnes.end(),
            [&](std::size_t a, std::size_t b) { return result[a] < result[b]; });
  for (std::size_t k = 0; k < keptOnes.size();) {
    std::size_t end = k + 1;
    while (end < keptOnes.size() && result[keptOnes[end]] == result[keptOnes[k]]) ++end;
    if (end - k > 1) {
      for (std::size_t j = k; j < end; ++j) result[keptOnes[j]].clear();
      needAliases = true;
    }
    k = end;
  }
  // Most directories hold short names only: nothing more to do.
  if (!needAliases) return result;

  // The names kept are placed first, so that no alias can take one of them; aliases are then
  // handed out in byte order of the host names.
  // Every alias holds a "~", so only the kept names that hold one can be in an alias's way.
  std::unordered_set<std::string> taken;
  for (const std::string& kept : result) {
    if (kept.find('~') != std::string::npos) taken.insert(kept);
  }
  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < hostNames.size(); ++i) {
    if (result[i].empty()) order.push_back(i);
  }
  std::sort(order.begin(), order.end(),
            [&](std::size_t a, std::size_t b) { return hostNames[a] < hostNames[b]; });

  // The last number handed out for each base and extension: every lower number was taken when
  // it was tried, and taken names stay taken, so the next try starts above it.
  std::unordered_map<std::string, long> lastNumber;
  std::string base;
  std::string extension;
  for (std::size_t i : order) {
    aliasParts(hostNames[i], base, extension);
    std::string key = base.substr(0, 6) + '.' + extension;
    long& number = lastNumber[key];
    while (number < maxAliasNumber) {
      ++number;
      std::string text = std::to_string(number);
      std::size_t baseLength = std::min<std::size_t>(6, 8 - 1 - digitCount(number));
      std::string alias = base.substr(0, baseLength) + '~' + text;
      if (!extension.empty()) alias += '.' + extension;
      if (taken.insert(alias).second) {
        result[i] = std::move(alias);
        break;
      }
    }
  }
  return result;
}

}  // namespace kestan
