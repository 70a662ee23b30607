// The process's time zone set for a test's life (UTC, or a zone a test
// names), and the one it had back afterwards: local periods and clocks read
// as local time come out the same on every machine.
#pragma once

#include <stdlib.h>
#include <time.h>

#include <string>

namespace test_support {

class ZoneGuard {
public:
    explicit ZoneGuard(const char* zone)
    {
        if (const char* old = getenv("TZ")) {
            old_ = old;
            had_ = true;
        }
        setenv("TZ", zone, 1);
        tzset();
    }
    ~ZoneGuard()
    {
        if (had_) {
            setenv("TZ", old_.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }
    ZoneGuard(const ZoneGuard&) = delete;
    ZoneGuard& operator=(const ZoneGuard&) = delete;

private:
    std::string old_;
    bool had_ = false;
};

class UtcZone : public ZoneGuard {
public:
    UtcZone() : ZoneGuard("UTC0") {}
};

} // namespace test_support
