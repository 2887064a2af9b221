#include "remoteserver/pbkdf2.h"

#include <QtEndian>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <utility>

namespace Spectrometer {

namespace {

constexpr int kMessageBlockBytes = 64;
constexpr int kDigestBytes = 32;

using State = std::array<std::uint32_t, 8>;

constexpr State kInitialState = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

constexpr std::uint32_t kRoundConstants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

constexpr std::uint32_t rotr(std::uint32_t x, int n)
{
    return (x >> n) | (x << (32 - n));
}

// One SHA-256 compression of a block of sixteen big-endian words into `state`. Plain arrays: the
// sanitized build checks each index into a std::array, which made the rounds slower there than
// Qt's uninstrumented hash.
void compress(State &state, const std::uint32_t (&block)[16])
{
    std::uint32_t w[64];
    for (int i = 0; i < 16; ++i) {
        w[i] = block[i];
    }
    for (int i = 16; i < 64; ++i) {
        const std::uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
        const std::uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    std::uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    for (int i = 0; i < 64; ++i) {
        const std::uint32_t s1 = rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25);
        const std::uint32_t choice = (e & f) ^ (~e & g);
        const std::uint32_t t1 = h + s1 + choice + kRoundConstants[i] + w[i];
        const std::uint32_t s0 = rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22);
        const std::uint32_t majority = (a & b) ^ (a & c) ^ (b & c);
        const std::uint32_t t2 = s0 + majority;
        h = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
}

// One compression of a 64-byte block given as bytes.
void compressBytes(State &state, const unsigned char *bytes)
{
    std::uint32_t words[16];
    for (int i = 0; i < 16; ++i) {
        words[i] = qFromBigEndian<quint32>(bytes + 4 * i);
    }
    compress(state, words);
}

// SHA-256 of a message given in parts, from a state that may already hold whole blocks.
class Sha256
{
public:
    explicit Sha256(const State &state = kInitialState, std::uint64_t bytesBefore = 0)
        : m_state(state), m_bytes(bytesBefore)
    {
    }

    void add(const unsigned char *data, std::size_t size)
    {
        m_bytes += size;
        while (size > 0) {
            const std::size_t take = std::min<std::size_t>(size, kMessageBlockBytes - m_filled);
            std::memcpy(m_block.data() + m_filled, data, take);
            m_filled += take;
            data += take;
            size -= take;
            if (m_filled == kMessageBlockBytes) {
                compressBlock();
            }
        }
    }

    // The state after the message and its padding: the digest as eight words.
    State finish()
    {
        const std::uint64_t bits = m_bytes * 8;
        const unsigned char one = 0x80;
        add(&one, 1);
        const unsigned char zero = 0;
        while (m_filled != kMessageBlockBytes - 8) {
            add(&zero, 1);
        }
        for (int shift = 56; shift >= 0; shift -= 8) {
            const auto byte = static_cast<unsigned char>(bits >> shift);
            add(&byte, 1);
        }
        return m_state;
    }

private:
    void compressBlock()
    {
        compressBytes(m_state, m_block.data());
        m_filled = 0;
    }

    State m_state;
    std::uint64_t m_bytes = 0;
    std::array<unsigned char, kMessageBlockBytes> m_block{};
    std::size_t m_filled = 0;
};

std::array<unsigned char, kDigestBytes> bytesOfDigest(const State &digest)
{
    std::array<unsigned char, kDigestBytes> bytes{};
    for (int i = 0; i < 8; ++i) {
        qToBigEndian<quint32>(digest[i], bytes.data() + 4 * i);
    }
    return bytes;
}

const unsigned char *bytesOf(const QByteArray &array)
{
    return reinterpret_cast<const unsigned char *>(array.constData());
}

// The two states an HMAC with one key starts from: SHA-256 of the key block XOR 0x36 (inner) and
// of the key block XOR 0x5c (outer).
struct HmacKey
{
    State inner;
    State outer;
};

HmacKey hmacKey(const QByteArray &key)
{
    std::array<unsigned char, kMessageBlockBytes> block{};
    if (key.size() > kMessageBlockBytes) {
        Sha256 hash;
        hash.add(bytesOf(key), std::size_t(key.size()));
        const auto digest = bytesOfDigest(hash.finish());
        std::copy(digest.cbegin(), digest.cend(), block.begin());
    } else {
        std::memcpy(block.data(), key.constData(), std::size_t(key.size()));
    }
    HmacKey states;
    for (const auto &[pad, state] : {std::pair{0x36, &states.inner}, {0x5c, &states.outer}}) {
        std::array<unsigned char, kMessageBlockBytes> padded{};
        for (int i = 0; i < kMessageBlockBytes; ++i) {
            padded[i] = static_cast<unsigned char>(block[i] ^ pad);
        }
        *state = kInitialState;
        compressBytes(*state, padded.data());
    }
    return states;
}

// HMAC of a 32-byte message given as eight words: the inner and the outer hash are one block each,
// the message's padding fixed, so each takes one compression from the key's states.
State hmacOfDigest(const HmacKey &key, const State &message)
{
    // 64 key bytes and 32 message bytes: 768 bits.
    std::uint32_t block[16] = {
        message[0], message[1], message[2], message[3],
        message[4], message[5], message[6], message[7],
        0x80000000, 0,          0,          0,
        0,          0,          0,          (kMessageBlockBytes + kDigestBytes) * 8};
    State inner = key.inner;
    compress(inner, block);
    for (int i = 0; i < 8; ++i) {
        block[i] = inner[i];
    }
    State outer = key.outer;
    compress(outer, block);
    return outer;
}

} // namespace

QByteArray pbkdf2Sha256(const QByteArray &password, const QByteArray &salt, int iterations,
                        int bytes)
{
    if (iterations < 1 || bytes < 1) {
        return {};
    }
    const HmacKey key = hmacKey(password);
    QByteArray derived;
    derived.reserve(bytes);
    for (std::uint32_t blockIndex = 1; derived.size() < bytes; ++blockIndex) {
        // U1 = HMAC(password, salt || blockIndex), the inner hash over a message of any length.
        Sha256 inner(key.inner, kMessageBlockBytes);
        inner.add(bytesOf(salt), std::size_t(salt.size()));
        unsigned char index[4];
        qToBigEndian<quint32>(blockIndex, index);
        inner.add(index, sizeof index);
        const auto innerDigest = bytesOfDigest(inner.finish());
        Sha256 outer(key.outer, kMessageBlockBytes);
        outer.add(innerDigest.data(), innerDigest.size());
        State u = outer.finish();
        State sum = u;
        for (int round = 1; round < iterations; ++round) {
            u = hmacOfDigest(key, u);
            for (int i = 0; i < 8; ++i) {
                sum[i] ^= u[i];
            }
        }
        const auto block = bytesOfDigest(sum);
        derived.append(reinterpret_cast<const char *>(block.data()),
                       std::min<int>(kDigestBytes, bytes - derived.size()));
    }
    return derived;
}

} // namespace Spectrometer
