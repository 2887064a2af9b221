#include "remoteserver/pbkdf2.h"

#include <nettle/pbkdf2.h>

#include <cstddef>
#include <cstdint>

namespace Spectrometer {

QByteArray pbkdf2Sha256(const QByteArray &password, const QByteArray &salt, int iterations,
                        int bytes)
{
    // nettle asserts on zero rounds; a negative count would wrap to billions of them.
    if (iterations < 1 || bytes < 1) {
        return {};
    }
    QByteArray derived(bytes, Qt::Uninitialized);
    pbkdf2_hmac_sha256(std::size_t(password.size()),
                       reinterpret_cast<const std::uint8_t *>(password.constData()),
                       unsigned(iterations), std::size_t(salt.size()),
                       reinterpret_cast<const std::uint8_t *>(salt.constData()), std::size_t(bytes),
                       reinterpret_cast<std::uint8_t *>(derived.data()));
    return derived;
}

} // namespace Spectrometer
