// The DOS names of host directory entries: a host name that is a valid 8.3 name once upper-cased
// keeps that form, every other name gets an alias of the form BASE~N.EXT.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kestan {

// Whether name, after upper-case folding, is a valid DOS 8.3 name: a base of 1 to 8 characters,
// optionally a dot and an extension of 1 to 3, each a letter, a digit or one of
// ! # $ % & ' ( ) - @ ^ _ ` { } ~.
bool isShortName(std::string_view name);

// The upper-cased form of name in out (at least 12 bytes, no terminator written) when name is
// a valid 8.3 name: its length, else 0.
std::size_t shortFormOf(std::string_view name, char* out);

// What an alias of name is made from: the first six characters of its base (blanks and dots
// dropped, leading dots left out, "_" for an empty base) and the first three of its extension,
// each as an alias holds it. Every alias of the name is the base, cut to leave room for "~N",
// then "~N", then "." and the extension when it has one.
struct AliasBasis {
  char base[6];
  std::uint8_t baseLength = 0;
  char extension[3];
  std::uint8_t extensionLength = 0;
};
AliasBasis aliasBasisOf(std::string_view name);

// The extension an alias of name has (the first three characters of its extension, as an
// alias holds them; aliasBasisOf's) in extension: its length, 0 when the alias has none.
std::size_t aliasExtensionOf(std::string_view name, char* extension);

// A name that shares with whatever DOS name the entry called name gets (its kept form, or an
// alias whose number depends on the other names of the directory) everything from its first
// dot on: "~", then "." and the extension when the DOS name has one. Written NUL-terminated
// into out (at least 6 bytes); its length.
std::size_t extensionShapeOf(std::string_view name, char* out);

// The DOS names of the entries of one directory, in the order of hostNames (which need not be
// sorted: aliases are handed out in byte order of the host names, so the same set of names
// always gets the same aliases). A name keeps its upper-cased form when that is a valid 8.3
// name that no other name of the directory folds to; every other name gets an alias: blanks,
// leading dots and all dots but the last dropped, every character that a short name cannot
// hold made "_", letters upper-cased, the first six characters of the base, "~N", and the
// first three characters of the extension, N raised until the name is unique (the base gives
// way to longer numbers). A name that no alias can be found for gets the empty string.
std::vector<std::string> assignShortNames(const std::vector<std::string>& hostNames);

// assignShortNames in steps, for a caller that keeps the names in its own storage. For one
// directory: begin; keep for every name; when twinsPossible, lostToTwin for every name that
// kept its form, first those that folding left as they were, then the others; then, when
// needsAliases, take for every name that kept its form and holds a "~", and alias for every
// name that did not keep it or lost it, in byte order of the names. The tables are kept from
// one directory to the next, so a directory costs no allocation once they have grown; they
// hold fixed-size keys, never strings.
class ShortNamer {
 public:
  ShortNamer();
  ~ShortNamer();
  ShortNamer(const ShortNamer&) = delete;
  ShortNamer& operator=(const ShortNamer&) = delete;

  // Starts a directory of count names.
  void begin(std::size_t count);
  // The name's kept form in dos (12 bytes): its length, or 0 when the name needs an alias.
  std::size_t keep(std::string_view name, char* dos);
  // Whether two names may fold to the same form: some name changed in folding.
  bool twinsPossible() const;
  // Whether the kept form dos (as keep wrote it for a name, which folding changed or not) is
  // shared with another name, which makes both need aliases.
  bool lostToTwin(const char* dos, std::size_t length, bool changedByFolding);
  // Whether some name of the directory needs an alias (a name that did not keep its form, or
  // a twin found so far).
  bool needsAliases() const { return needsAliases_; }
  // A kept form that no alias may take.
  void take(const char* dos, std::size_t length);
  // The next alias for name in dos (12 bytes): its length, or 0 when none can be found.
  std::size_t alias(std::string_view name, char* dos);

 private:
  struct Table;

  Table* kept_;     // every kept form, with how many names fold to it
  Table* taken_;    // the names an alias may not take
  Table* numbers_;  // the last number handed out per base and extension
  bool needsAliases_ = false;
};

}  // namespace kestan
