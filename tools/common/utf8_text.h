// Text that must be valid UTF-8 (JSON lines): bytes that do not form a valid
// UTF-8 sequence are replaced by U+FFFD, one per maximal invalid subpart, as
// decoders commonly do.
#pragma once

#include <string>

namespace tools {

bool IsValidUtf8(const std::string& text);
std::string ValidUtf8(const std::string& text);

} // namespace tools
