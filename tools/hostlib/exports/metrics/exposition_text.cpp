/*
 * Builds Prometheus text piece by piece, appending to a string the caller owns. Label values are
 * escaped while a label set is built, so AppendSample writes name, labels and value exactly as it
 * gets them.
 */
#include "exposition_text.h"

#include <charconv>
#include <cmath>

#include "utf8_text.h"

namespace hostlib {

namespace {

// Quotes are escaped only for label values, since HELP text takes them plain.
std::string Escaped(const std::string& text, bool quote)
{
    std::string out;
    out.reserve(text.size());
    for (const char c : tools::ValidUtf8(text)) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (quote && c == '"') {
            out += "\\\"";
        } else {
            out += c;
        }
    }
    return out;
}

} // namespace

const char* const kExpositionContentType = "text/plain; version=0.0.4; charset=utf-8";

void AppendFamily(std::string& out, const std::string& name, const char* type, const std::string& help)
{
    out += "# HELP " + name + " " + Escaped(help, false) + "\n# TYPE " + name + " " + type + "\n";
}

void AppendSample(std::string& out, const std::string& name, const std::string& labels, const std::string& value)
{
    out += name;
    out += labels;
    out += ' ';
    out += value;
    out += '\n';
}

std::string Labels(std::initializer_list<std::pair<const char*, std::string>> labels)
{
    std::string out;
    for (const auto& l : labels) {
        out += out.empty() ? "{" : ",";
        out += l.first;
        out += "=\"" + Escaped(l.second, true) + "\"";
    }
    return out.empty() ? out : out + "}";
}

std::string WithLabel(const std::string& labels, const char* name, const std::string& value)
{
    const std::string added = std::string(name) + "=\"" + Escaped(value, true) + "\"";
    if (labels.empty()) {
        return "{" + added + "}";
    }
    // Cuts off the closing brace to reopen the set, so a non-empty `labels` must end in one.
    return labels.substr(0, labels.size() - 1) + "," + added + "}";
}

std::string NumberText(double v)
{
    if (std::isnan(v)) {
        return "NaN";
    }
    if (std::isinf(v)) {
        return v > 0 ? "+Inf" : "-Inf";
    }
    // Without a precision to_chars gives the shortest round-trip form, at most 24 characters for a
    // double. It writes no terminating NUL, hence the end pointer.
    char text[32];
    const auto r = std::to_chars(text, text + sizeof text, v);
    return std::string(text, r.ptr);
}

} // namespace hostlib
