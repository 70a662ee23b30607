// The known name closest to one that was mistyped ("--slav" -> "--slave",
// "UpVlaue" -> "UpValue"), for messages that suggest the fix.
#pragma once

#include <string>
#include <vector>

namespace tools {

// Edits (insert, delete, replace, swap of neighbours) from one text to the other.
std::size_t EditDistance(const std::string& a, const std::string& b);

// The known name nearest to `typed` if it is near enough to be a typo (at
// most 2 edits, and fewer than half of the typed text); empty otherwise.
// Case is ignored when comparing.
std::string ClosestName(const std::string& typed, const std::vector<std::string>& known);

} // namespace tools
