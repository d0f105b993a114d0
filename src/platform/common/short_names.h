// The DOS names of host directory entries: a host name that is a valid 8.3 name once upper-cased
// keeps that form, every other name gets an alias of the form BASE~N.EXT.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kestan {

// Whether name, after upper-case folding, is a valid DOS 8.3 name: a base of 1 to 8 characters,
// optionally a dot and an extension of 1 to 3, each a letter, a digit or one of
// ! # $ % & ' ( ) - @ ^ _ ` { } ~.
bool isShortName(std::string_view name);

// The DOS names of the entries of one directory, in the order of hostNames (which need not be
// sorted: aliases are handed out in byte order of the host names, so the same set of names
// always gets the same aliases). A name keeps its upper-cased form when that is a valid 8.3
// name that no other name of the directory folds to; every other name gets an alias: blanks,
// leading dots and all dots but the last dropped, every character that a short name cannot
// hold made "_", letters upper-cased, the first six characters of the base, "~N", and the
// first three characters of the extension, N raised until the name is unique (the base gives
// way to longer numbers). A name that no alias can be found for gets the empty string.
std::vector<std::string> assignShortNames(const std::vector<std::string>& hostNames);

}  // namespace kestan
