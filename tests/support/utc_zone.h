// The process's time zone set to UTC for a test's life, and the one it had
// back afterwards: local periods and clocks read as local time come out the
// same on every machine.
#pragma once

#include <stdlib.h>
#include <time.h>

#include <string>

namespace test_support {

class UtcZone {
public:
    UtcZone()
    {
        if (const char* old = getenv("TZ")) {
            old_ = old;
            had_ = true;
        }
        setenv("TZ", "UTC0", 1);
        tzset();
    }
    ~UtcZone()
    {
        if (had_) {
            setenv("TZ", old_.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }
    UtcZone(const UtcZone&) = delete;
    UtcZone& operator=(const UtcZone&) = delete;

private:
    std::string old_;
    bool had_ = false;
};

} // namespace test_support
