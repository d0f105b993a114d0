#include "platform/short_names.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <numeric>
#include <string>

namespace kestan {

namespace {

// Every byte as a short name holds it: the upper-cased form, or 0 for a byte that a short name
// cannot hold ('.' is handled by the callers).
struct ShortCharTable {
  char form[256];
  constexpr ShortCharTable() : form() {
    for (int c = 'A'; c <= 'Z'; ++c) form[c] = static_cast<char>(c);
    for (int c = 'a'; c <= 'z'; ++c) form[c] = static_cast<char>(c - 32);
    for (int c = '0'; c <= '9'; ++c) form[c] = static_cast<char>(c);
    for (char c :
         {'!', '#', '$', '%', '&', '\'', '(', ')', '-', '@', '^', '_', '`', '{', '}', '~'}) {
      form[static_cast<unsigned char>(c)] = c;
    }
  }
};
constexpr ShortCharTable shortChars;

inline char shortFormChar(char c) {
  return shortChars.form[static_cast<unsigned char>(c)];
}

// The character an alias holds for c.
inline char aliasChar(char c) {
  const char form = shortFormChar(c);
  return form != 0 ? form : '_';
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

// A text of at most 12 bytes as a fixed-size key.
struct Key {
  std::uint64_t low = 0;
  std::uint64_t high = 0;
  Key() = default;
  Key(const char* text, std::size_t length) {
    char bytes[16] = {};
    std::memcpy(bytes, text, length < 16 ? length : 16);
    std::memcpy(&low, bytes, 8);
    std::memcpy(&high, bytes + 8, 8);
  }
  bool operator==(const Key&) const = default;
  std::size_t hash() const {
    std::uint64_t h =
        low * 0x9E3779B97F4A7C15ull ^ (high + 0x632BE59BD9B4E019ull) * 0xC2B2AE3D27D4EB4Full;
    return static_cast<std::size_t>(h ^ (h >> 29));
  }
};

}  // namespace

// An open-addressing hash table of fixed-size keys with a number each. Clearing it costs
// nothing: slots of an earlier directory carry an older generation.
struct ShortNamer::Table {
  struct Slot {
    Key key;
    std::int32_t value;  // a count of twins, or the last alias number (at most 9,999,999)
    std::uint32_t generation;
  };
  std::vector<Slot> slots;
  std::uint32_t generation = 0;
  std::size_t used = 0;

  void clear() {
    used = 0;
    if (++generation == 0) {
      for (Slot& slot : slots) slot.generation = 0;
      generation = 1;
    }
  }
  bool empty() const { return used == 0; }
  // The slot of key, taken (value 0) when it was not there; inserted says which.
  Slot& at(const Key& key, bool& inserted) {
    if (2 * (used + 1) > slots.size()) grow();
    const std::size_t mask = slots.size() - 1;
    for (std::size_t i = key.hash() & mask;; i = (i + 1) & mask) {
      Slot& slot = slots[i];
      if (slot.generation != generation) {
        slot = {key, 0, generation};
        ++used;
        inserted = true;
        return slot;
      }
      if (slot.key == key) {
        inserted = false;
        return slot;
      }
    }
  }
  const Slot* find(const Key& key) const {
    if (used == 0) return nullptr;
    const std::size_t mask = slots.size() - 1;
    for (std::size_t i = key.hash() & mask;; i = (i + 1) & mask) {
      const Slot& slot = slots[i];
      if (slot.generation != generation) return nullptr;
      if (slot.key == key) return &slot;
    }
  }
  void grow() {
    std::vector<Slot> old;
    old.swap(slots);
    slots.assign(old.empty() ? 64 : old.size() * 2, Slot{Key(), 0, 0});
    const std::uint32_t live = generation;
    if (generation == 0) generation = 1;
    used = 0;
    for (const Slot& slot : old) {
      if (slot.generation != live || live == 0) continue;
      bool inserted;
      at(slot.key, inserted).value = slot.value;
    }
  }
};

std::size_t shortFormOf(std::string_view name, char* out) {
  const std::size_t length = name.size();
  if (length == 0 || length > 12) return 0;
  std::size_t dot = length;
  for (std::size_t i = 0; i < length; ++i) {
    const char c = name[i];
    if (c == '.') {
      if (dot != length) return 0;
      dot = i;
      out[i] = '.';
      continue;
    }
    const char form = shortFormChar(c);
    if (form == 0) return 0;
    out[i] = form;
  }
  if (dot == 0 || dot > 8) return 0;
  if (dot != length && (length - dot - 1 == 0 || length - dot - 1 > 3)) return 0;
  return length;
}

bool isShortName(std::string_view name) {
  char form[12];
  return shortFormOf(name, form) != 0;
}

ShortNamer::ShortNamer() : kept_(new Table), taken_(new Table), numbers_(new Table) {}

ShortNamer::~ShortNamer() {
  delete kept_;
  delete taken_;
  delete numbers_;
}

void ShortNamer::begin(std::size_t) {
  kept_->clear();
  taken_->clear();
  numbers_->clear();
  needsAliases_ = false;
}

std::size_t ShortNamer::keep(std::string_view name, char* dos) {
  const std::size_t length = shortFormOf(name, dos);
  if (length == 0) {
    needsAliases_ = true;
    return 0;
  }
  // Two names can fold to the same form only when one of them changed in folding, so only
  // those are entered here; lostToTwin looks the others up.
  if (std::memcmp(dos, name.data(), length) != 0) {
    bool inserted;
    Table::Slot& slot = kept_->at(Key(dos, length), inserted);
    if (!inserted) {
      slot.value = 1;  // twins
      needsAliases_ = true;
    }
  }
  return length;
}

bool ShortNamer::twinsPossible() const {
  return !kept_->empty();
}

bool ShortNamer::lostToTwin(const char* dos, std::size_t length, bool changedByFolding) {
  if (kept_->empty()) return false;
  if (!changedByFolding) {
    // A name that folding left alone has a twin when a changed name folds to it; the twin
    // learns so here, before the changed names are asked.
    bool inserted;
    Table::Slot* slot = nullptr;
    if (kept_->find(Key(dos, length)) == nullptr) return false;
    slot = &kept_->at(Key(dos, length), inserted);
    slot->value = 1;
    needsAliases_ = true;
    return true;
  }
  const Table::Slot* slot = kept_->find(Key(dos, length));
  return slot != nullptr && slot->value != 0;
}

void ShortNamer::take(const char* dos, std::size_t length) {
  bool inserted;
  taken_->at(Key(dos, length), inserted);
}

AliasBasis aliasBasisOf(std::string_view name) {
  AliasBasis basis;
  std::size_t start = 0;
  while (start < name.size() && name[start] == '.') ++start;
  const std::string_view rest = name.substr(start);
  const std::size_t lastDot = rest.rfind('.');
  const std::string_view basePart =
      lastDot == std::string_view::npos ? rest : rest.substr(0, lastDot);
  std::size_t baseLength = 0;
  for (char c : basePart) {
    if (c != ' ' && c != '.') {
      basis.base[baseLength++] = aliasChar(c);
      if (baseLength == 6) break;
    }
  }
  if (baseLength == 0) basis.base[baseLength++] = '_';
  basis.baseLength = static_cast<std::uint8_t>(baseLength);
  if (lastDot != std::string_view::npos) {
    std::size_t extensionLength = 0;
    for (char c : rest.substr(lastDot + 1)) {
      if (c != ' ') basis.extension[extensionLength++] = aliasChar(c);
      if (extensionLength == 3) break;
    }
    basis.extensionLength = static_cast<std::uint8_t>(extensionLength);
  }
  return basis;
}

std::size_t aliasExtensionOf(std::string_view name, char* extension) {
  // The last dot that is not one of the leading dots begins it: looked for from the end, as
  // an extension is short.
  const char* begin = name.data();
  const char* end = begin + name.size();
  const char* after = end;
  while (after != begin && after[-1] != '.') --after;
  if (after == begin) return 0;  // no dot
  const char* dot = after - 1;
  const char* first = begin;
  while (first != dot && *first == '.') ++first;
  if (first == dot) return 0;  // every dot up to it leads the name
  std::size_t length = 0;
  for (const char* c = after; c != end && length < 3; ++c) {
    if (*c != ' ') extension[length++] = aliasChar(*c);
  }
  return length;
}

std::size_t extensionShapeOf(std::string_view name, char* out) {
  // A valid 8.3 name's kept form has the extension its alias would have (its characters are
  // all ones an alias keeps as they are, upper-cased), so one rule serves both.
  std::size_t length = 0;
  out[length++] = '~';
  const std::size_t extensionLength = aliasExtensionOf(name, out + length + 1);
  if (extensionLength != 0) {
    out[length++] = '.';
    length += extensionLength;
  }
  out[length] = '\0';
  return length;
}

std::size_t ShortNamer::alias(std::string_view name, char* dos) {
  const AliasBasis basis = aliasBasisOf(name);
  const char* base = basis.base;
  const std::size_t baseLength = basis.baseLength;
  const char* extension = basis.extension;
  const std::size_t extensionLength = basis.extensionLength;

  char keyText[10];
  std::memcpy(keyText, base, baseLength);
  keyText[baseLength] = '.';
  std::memcpy(keyText + baseLength + 1, extension, extensionLength);
  bool inserted;
  // The last number handed out for each base and extension: every lower number was taken when
  // it was tried, and taken names stay taken, so the next try starts above it.
  std::int32_t& number =
      numbers_->at(Key(keyText, baseLength + 1 + extensionLength), inserted).value;
  while (number < maxAliasNumber) {
    ++number;
    char digits[8];
    const std::size_t digitLength = digitCount(number);
    long rest = number;
    for (std::size_t i = digitLength; i > 0; --i) {
      digits[i - 1] = static_cast<char>('0' + rest % 10);
      rest /= 10;
    }
    const std::size_t shownBase = std::min<std::size_t>(baseLength, 8 - 1 - digitLength);
    std::size_t length = 0;
    std::memcpy(dos, base, shownBase);
    length = shownBase;
    dos[length++] = '~';
    std::memcpy(dos + length, digits, digitLength);
    length += digitLength;
    if (extensionLength != 0) {
      dos[length++] = '.';
      std::memcpy(dos + length, extension, extensionLength);
      length += extensionLength;
    }
    bool fresh;
    taken_->at(Key(dos, length), fresh);
    if (fresh) return length;
  }
  return 0;
}

std::vector<std::string> assignShortNames(const std::vector<std::string>& hostNames) {
  ShortNamer namer;
  namer.begin(hostNames.size());
  std::vector<std::string> result(hostNames.size());
  std::vector<bool> changed(hostNames.size(), false);
  char dos[12];
  for (std::size_t i = 0; i < hostNames.size(); ++i) {
    const std::size_t length = namer.keep(hostNames[i], dos);
    result[i].assign(dos, length);
    changed[i] = length != 0 && std::memcmp(dos, hostNames[i].data(), length) != 0;
  }
  if (namer.twinsPossible()) {
    std::vector<bool> lost(hostNames.size(), false);
    for (bool changedPass : {false, true}) {
      for (std::size_t i = 0; i < hostNames.size(); ++i) {
        if (!result[i].empty() && changed[i] == changedPass &&
            namer.lostToTwin(result[i].data(), result[i].size(), changedPass)) {
          lost[i] = true;
        }
      }
    }
    for (std::size_t i = 0; i < hostNames.size(); ++i) {
      if (lost[i]) result[i].clear();
    }
  }
  if (!namer.needsAliases()) return result;
  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < hostNames.size(); ++i) {
    if (!result[i].empty() && result[i].find('~') != std::string::npos) {
      namer.take(result[i].data(), result[i].size());
    }
  }
  for (std::size_t i = 0; i < hostNames.size(); ++i) {
    if (result[i].empty()) order.push_back(i);
  }
  std::sort(order.begin(), order.end(),
            [&](std::size_t a, std::size_t b) { return hostNames[a] < hostNames[b]; });
  for (std::size_t i : order) {
    const std::size_t length = namer.alias(hostNames[i], dos);
    result[i].assign(dos, length);
  }
  return result;
}

}  // namespace kestan
