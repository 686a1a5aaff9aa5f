#pragma once

// Cutting one input into the pieces a socket might deliver. The input stays
// the byte stream itself (so the seeds are plain captured traffic); where it
// is cut follows from a hash of its bytes, so a finding replays exactly.

#include <QByteArray>
#include <QList>
#include <cstddef>
#include <cstdint>

namespace tw::fuzz {

class Splitter {
public:
    Splitter(const uint8_t *data, size_t size)
    {
        m_state = 0x9E3779B97F4A7C15ull ^ size;
        for (size_t i = 0; i < size; ++i)
            m_state = (m_state ^ data[i]) * 0x100000001B3ull;
    }

    uint64_t next()
    {
        // splitmix64
        uint64_t z = (m_state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }

    // Pieces of 1 to maxPiece bytes; now and then one byte at a time.
    QList<QByteArray> split(const QByteArray &bytes, qsizetype maxPiece = 64)
    {
        QList<QByteArray> pieces;
        const bool bytewise = next() % 8 == 0;
        for (qsizetype at = 0; at < bytes.size();) {
            const qsizetype n = bytewise ? 1 : 1 + qsizetype(next() % uint64_t(maxPiece));
            pieces.append(bytes.mid(at, n));
            at += n;
        }
        return pieces;
    }

private:
    uint64_t m_state;
};

} // namespace tw::fuzz
