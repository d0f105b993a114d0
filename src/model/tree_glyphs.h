// The code page 437 bytes that draw the tree in the name & tree column.
#pragma once

namespace kestan {

inline constexpr char treeVertical = static_cast<char>(0xB3);    // │
inline constexpr char treeCorner = static_cast<char>(0xC0);      // └
inline constexpr char treeTee = static_cast<char>(0xC3);         // ├
inline constexpr char treeHorizontal = static_cast<char>(0xC4);  // ─
inline constexpr char treeDownRight = static_cast<char>(0xDA);   // ┌

}  // namespace kestan
