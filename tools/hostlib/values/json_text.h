// One JSON value from a text, as the host reads settings and the device's
// snapshot: nothing may follow the value, and a parse error keeps its reason.
#pragma once

#include <string>
#include <vector>

#include <json/json.h>

namespace hostlib {

// False with jsoncpp's errors folded into one line
// ("Line 2, Column 1: Missing ',' or '}' in object declaration").
bool ParseJsonText(const std::string& text, Json::Value& value, std::string& error);

// A JSON string literal of `text`, its invalid UTF-8 replaced.
std::string JsonString(const std::string& text);

// Lower-case hex of the bytes.
std::string Hex(const std::vector<unsigned char>& bytes);

} // namespace hostlib
