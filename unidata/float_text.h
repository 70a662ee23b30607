// The text of a float in alarm texts: nine significant digits, trailing
// zeros dropped ("%.9g"), "nan"/"inf" for those values.
#pragma once

#include <string>

#include <boost/lexical_cast.hpp>

namespace unidata {

inline std::string FloatText(float value) { return boost::lexical_cast<std::string>(value); }

} // namespace unidata
