/*
 * Checks pbkdf2Sha256 in three ways: against fixed keys, against Qt's own derivation over random
 * inputs, and for an empty result when no rounds or no bytes are asked for. The fixed cases travel
 * as VectorCase parameters into one test body, which compares hex text. The tests share no state,
 * so they can run in any order.
 */
#include "remoteserver/pbkdf2.h"

#include "support/qt_print.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QPasswordDigestor>

#include <random>

namespace {

using namespace Spectrometer;

struct VectorCase
{
    // Becomes the suffix of the test's name, so it must be unique and hold only letters, digits
    // and underscores.
    const char *name;
    QByteArray password;
    // The first round hashes the salt and a 4-byte block index, and SHA-256's padding takes at
    // least 9 bytes: 51 + 4 + 9 = 64 just fills a block, while 52 spills into another.
    QByteArray salt;
    int iterations;
    // The hex text needs two digits for each byte: 33 bytes, one whole 32-byte hash and one byte
    // of the next, make 66 digits.
    int bytes;
    // From Python's hashlib.pbkdf2_hmac; the first two are RFC 7914's PBKDF2-HMAC-SHA256 vectors.
    const char *hex;
};

class Pbkdf2Vectors : public ::testing::TestWithParam<VectorCase>
{
};

TEST_P(Pbkdf2Vectors, DeriveTheReferencesKey)
{
    const VectorCase &c = GetParam();
    // toHex() writes lower case, so the expected digits must be lower case too; a key of the wrong
    // length also fails here.
    EXPECT_EQ(pbkdf2Sha256(c.password, c.salt, c.iterations, c.bytes).toHex(), QByteArray(c.hex));
}

QByteArray saltOfManyBlocks()
{
    QByteArray salt;
    // 512 bytes are eight whole SHA-256 blocks, and the block index then starts a ninth.
    for (int i = 0; i < 512; ++i) {
        salt.append(static_cast<char>(i % 256));
    }
    return salt;
}

// Lengths at SHA-256's and HMAC's edges: a password of exactly one key block and one longer (hashed
// first), a salt whose last block leaves no room for the padding, keys of one byte and of several
// blocks.
INSTANTIATE_TEST_SUITE_P(
    Keys, Pbkdf2Vectors,
    ::testing::Values(
        VectorCase{"one_round", "passwd", "salt", 1, 64,
                   "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc49ca9cccf179b6"
                   "45991664b39d77ef317c71b845b1e30bd509112041d3a19783"},
        VectorCase{"80000_rounds", "Password", "NaCl", 80000, 64,
                   "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56a1d425a1225833"
                   "549adb841b51c9b3176a272bdebba1d078478f62b397f33c8d"},
        VectorCase{"empty_password_and_salt", "", "", 2, 32,
                   "97398411d6aea43a77acef92226ab8278d4db0668bd1d7a76a725f7680ac45c5"},
        VectorCase{"password_of_one_key_block", QByteArray(64, 'k'), "salt", 3, 33,
                   "59e38449e5b5499366e8ef715d2cb11880bafafa02ff5699caa77948092dc60cdb"},
        VectorCase{"longer_password_hashed_first", QByteArray(65, 'K'), "salt", 3, 31,
                   "b5bc720a7a04042ef592f0881d7cb4048bb9f416044ec66562d78ebc04ecd9"},
        VectorCase{"padding_fills_the_last_block", "pw", QByteArray(51, 's'), 5, 1, "c8"},
        VectorCase{"padding_needs_a_block_of_its_own", "pw", QByteArray(52, 's'), 5, 32,
                   "a7cd0b7890610886367bcaf92830028680c346531d0490c47bbaa79541a4ec10"},
        VectorCase{"salt_of_many_blocks", "pw", saltOfManyBlocks(), 1000, 64,
                   "9bbb1632d4bd05086aa15fe89d2c27586c80b4f1fcc8cde2dc2c604720bc2fa83b173431fa221d"
                   "31090c8abb0f5c9ee08f0a9cad17593af56d671f877e8ded26"}),
    [](const auto &p) { return std::string(p.param.name); });

// Qt's general implementation as a second reference, over lengths around every block edge.
TEST(Pbkdf2, AgreesWithQtsImplementationOverRandomInputs)
{
    // The fixed seed gives the same inputs in every run, so a failure can be repeated.
    std::mt19937 random(20261218);
    const auto bytesOf = [&](int size) {
        QByteArray bytes;
        for (int i = 0; i < size; ++i) {
            bytes.append(static_cast<char>(random() % 256));
        }
        return bytes;
    };
    for (int n = 0; n < 500; ++n) {
        // Each draw moves the generator on, so reordering these lines changes all later inputs.
        // Lengths start at 0 here, but rounds and key bytes at 1, as both must be positive to give
        // a key.
        const QByteArray password = bytesOf(int(random() % 200));
        const QByteArray salt = bytesOf(int(random() % 150));
        const int iterations = 1 + int(random() % 40);
        const int bytes = 1 + int(random() % 100);
        SCOPED_TRACE(::testing::Message()
                     << "password of " << password.size() << " bytes, salt of " << salt.size()
                     << ", " << iterations << " rounds, " << bytes << " bytes");
        ASSERT_EQ(pbkdf2Sha256(password, salt, iterations, bytes),
                  QPasswordDigestor::deriveKeyPbkdf2(QCryptographicHash::Sha256, password, salt,
                                                     iterations, quint64(bytes)));
    }
}

TEST(Pbkdf2, NoRoundsOrNoBytesGiveNothing)
{
    // The counts are signed, so a negative one is tried as well as zero.
    EXPECT_TRUE(pbkdf2Sha256("pw", "salt", 0, 32).isEmpty());
    EXPECT_TRUE(pbkdf2Sha256("pw", "salt", -1, 32).isEmpty());
    EXPECT_TRUE(pbkdf2Sha256("pw", "salt", 1, 0).isEmpty());
}

} // namespace
