#pragma once

// PBKDF2 with HMAC-SHA256, the hash of the users file's "$pbkdf2-sha256$" entries.

#include <QByteArray>

namespace Spectrometer {

// The first `bytes` bytes of PBKDF2-HMAC-SHA256 of `password` and `salt` with `iterations`
// rounds, as RFC 8018 defines it. Each block of 32 bytes costs `iterations` HMACs. nettle's,
// which hashes the HMAC key blocks once per key and uses the processor's SHA instructions where
// it has them: several times as fast as QPasswordDigestor. Empty when `iterations` < 1 or
// `bytes` < 1.
[[nodiscard]] QByteArray pbkdf2Sha256(const QByteArray &password, const QByteArray &salt,
                                      int iterations, int bytes);

} // namespace Spectrometer
