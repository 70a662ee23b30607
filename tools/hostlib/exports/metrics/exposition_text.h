// Pieces of Prometheus' text exposition format (version 0.0.4): family
// headers, samples, label sets with escaped values, number texts.
#pragma once

#include <initializer_list>
#include <string>
#include <utility>

namespace hostlib {

// The Content-Type of a scrape's answer.
extern const char* const kExpositionContentType;

// "# HELP name help\n# TYPE name type\n", the help escaped.
void AppendFamily(std::string& out, const std::string& name, const char* type, const std::string& help);
// "name{labels} value\n"; `labels` as Labels() gives them, or "".
void AppendSample(std::string& out, const std::string& name, const std::string& labels, const std::string& value);

// {a="x",b="y"} with the values escaped (backslash, double quote, newline)
// and any invalid UTF-8 replaced; "" for no labels.
std::string Labels(std::initializer_list<std::pair<const char*, std::string>> labels);
// A label set with one more label at its end: ({a="x"}, "le", "0.5") -> {a="x",le="0.5"}.
std::string WithLabel(const std::string& labels, const char* name, const std::string& value);

// The shortest text that reads back as `v` ("0.25", "1e-05", "+Inf", "NaN").
std::string NumberText(double v);

} // namespace hostlib
