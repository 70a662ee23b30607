/*
 * Reads JSON through jsoncpp and writes the small pieces that JSON output is put together from.
 * ParseJsonText passes the parser's report of several lines to OneLine, which cleans each line
 * with Trimmed and folds them into one.
 */
#include "json_text.h"

#include <cstdio>
#include <memory>
#include <sstream>

#include "utf8_text.h"

namespace hostlib {

namespace {

std::string Trimmed(const std::string& s)
{
    const auto a = s.find_first_not_of(" \t\r\n");
    const auto b = s.find_last_not_of(" \t\r\n");
    // A text of blanks alone has no first character to cut from, so npos is tested before substr.
    return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
}

// jsoncpp writes "* Line 2, Column 1\n  Missing ',' or '}' in object
// declaration\n" for each error, sometimes with a "See Line ..." line.
std::string OneLine(const std::string& errors)
{
    std::istringstream in(errors);
    std::string line, out;
    while (std::getline(in, line)) {
        const bool location = line.rfind("* ", 0) == 0;
        const std::string text = Trimmed(location ? line.substr(2) : line);
        if (text.empty()) {
            continue;
        }
        // A "* " line starts a new error and is set off by a semicolon; the lines after it are its
        // details and follow a colon.
        if (!out.empty()) {
            out += location ? "; " : ": ";
        }
        out += text;
    }
    return out.empty() ? "unknown error" : out;
}

} // namespace

bool ParseJsonText(const std::string& text, Json::Value& value, std::string& error)
{
    Json::CharReaderBuilder builder;
    // Without this setting jsoncpp accepts a complete value followed by other text, such as "{}
    // x".
    builder["failIfExtra"] = true;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    if (!reader->parse(text.data(), text.data() + text.size(), &value, &errors)) {
        error = OneLine(errors);
        return false;
    }
    return true;
}

std::string JsonString(const std::string& text)
{
    const std::string valid = tools::ValidUtf8(text);
    std::string out = "\"";
    for (const char c : valid) {
        // Where char is signed, bytes from 0x80 up are negative and would pass the test for
        // control characters below; as unsigned they are copied unchanged.
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", u);
            out += esc;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

std::string Hex(const std::vector<unsigned char>& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * bytes.size());
    for (unsigned char b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0x0F]);
    }
    return out;
}

} // namespace hostlib
