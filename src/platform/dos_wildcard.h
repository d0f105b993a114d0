// DOS file-name pattern matching for directory searches, shared by every backend.
#pragma once

namespace kestan {

// Whether the entry name (8.3 form, or "." or "..") matches the search pattern as DOS matches
// it: name and extension are two fields; "*" fills the rest of its field with "?", "?"
// matches any character or the end of the field; letters compare without regard to case.
// So "*.*" matches every name, "*" only names without an extension, "*.TXT" every name with
// the extension TXT.
bool matchesSearchPattern(const char* name, const char* pattern);

}  // namespace kestan
