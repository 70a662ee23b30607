// Visibility of the host framework's classes and functions. The plug-in is
// built with hidden symbols, and references to the host must stay resolvable
// from the loading executable, so every host declaration is marked default.
#pragma once

#if defined(__GNUC__) || defined(__clang__)
#define HOST_API __attribute__((visibility("default")))
#else
#define HOST_API
#endif
