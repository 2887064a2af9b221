#include "measurement/runtime/connection_attempts.h"

namespace Spectrometer {

namespace {

// From here on every this many attempts: a few lines an hour at one attempt a second.
constexpr int kSaidEvery = 1000;

} // namespace

int ConnectionAttempts::next(const QString &place)
{
    if (place != m_place) {
        m_place = place;
        m_count = 0;
    }
    return ++m_count;
}

void ConnectionAttempts::reset()
{
    m_place.clear();
    m_count = 0;
}

bool ConnectionAttempts::isSaid(int n)
{
    if (n < 1) {
        return false;
    }
    if (n >= kSaidEvery) {
        return n % kSaidEvery == 0;
    }
    return n == 1 || n == 10 || n == 100;
}

} // namespace Spectrometer
