/*
 * Rethrows the exception in flight to pick its text by type.
 */
#include "toval/safety_net.h"

#include "toval/errors.h"

#include <exception>

namespace Toval {

QString caughtExceptionText()
{
    try {
        // With no exception being handled, this bare throw calls std::terminate.
        throw;
    } catch (const TextError &e) {
        return e.message();
    } catch (const std::exception &e) {
        return QString::fromLocal8Bit(e.what());
    } catch (...) {
        return QStringLiteral("unknown exception");
    }
}

} // namespace Toval
