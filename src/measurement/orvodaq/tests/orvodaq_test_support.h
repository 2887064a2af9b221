#pragma once

// What the tests of the Orvo driver share: the package of the test data and validity bits
// written out.

#include <QBitArray>
#include <QLatin1Char>
#include <QString>

namespace OrvoDaqTest {

// The Orvo package of the test data.
inline const QString kFixture = QStringLiteral(TESSARO_TEST_DATA_DIR "/orvo_package");

// One '1' or '0' per bit, first bit first.
inline QString bits(const QBitArray &a)
{
    QString text;
    for (int i = 0; i < a.size(); ++i) {
        text += a.testBit(i) ? QLatin1Char('1') : QLatin1Char('0');
    }
    return text;
}

} // namespace OrvoDaqTest
