#pragma once

// Sets the TZ environment variable for one test and puts the old value back, so that local
// times follow known rules whatever the machine's zone.

#include <cstdlib>
#include <ctime>
#include <string>

namespace TestSupport {

class ScopedTimeZone
{
public:
    explicit ScopedTimeZone(const char *zone)
    {
        if (const char *old = std::getenv("TZ")) {
            m_old = old;
            m_hadOld = true;
        }
        setenv("TZ", zone, 1);
        tzset();
    }
    ~ScopedTimeZone()
    {
        if (m_hadOld) {
            setenv("TZ", m_old.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }
    ScopedTimeZone(const ScopedTimeZone &) = delete;
    ScopedTimeZone &operator=(const ScopedTimeZone &) = delete;

private:
    std::string m_old;
    bool m_hadOld = false;
};

} // namespace TestSupport
