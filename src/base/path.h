#pragma once

#include <optional>
#include <string>
#include <string_view>

// Lexical path operations with '/' as the separator. None touches the disk.
namespace quenlatch::path {

// The shortest lexically equivalent path: repeated separators collapsed,
// "." elements dropped, "x/.." pairs removed, ".." at the root dropped.
// The empty path cleans to ".".
std::string Clean(std::string_view p);

// The elements joined with one separator and cleaned; empty elements are
// ignored, and all empty gives "".
std::string Join(std::string_view a, std::string_view b);

// The last element, trailing separators removed: "a/b/" -> "b", "/" -> "/",
// "" -> ".".
std::string Base(std::string_view p);

// The parent directory: everything before the last element, cleaned.
std::string Dir(std::string_view p);

// The suffix from the last '.' of the last element, or "" without a dot.
std::string_view Ext(std::string_view p);

bool IsAbs(std::string_view p);

// The lexical path of target relative to base, or nothing when one is
// absolute and the other not, or base climbs out with "..".
std::optional<std::string> Rel(std::string_view base, std::string_view target);

}  // namespace quenlatch::path
