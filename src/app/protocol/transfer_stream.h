#pragma once

// Reading the unframed output of a command: finding the end marker across
// chunk boundaries and decoding UTF-8 that may be split between chunks.

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

namespace tw::transfer {

// Index of the first occurrence of pattern in bytes; -1 when absent or when
// pattern is empty.
qsizetype indexOf(QByteArrayView bytes, QByteArrayView pattern);

// Splits a stream of chunks into the output before the marker and the bytes
// after it. Only a tail that is a start of the marker is held back between
// chunks (at most marker length - 1 bytes).
class MarkerScanner {
public:
    explicit MarkerScanner(QByteArray marker);

    struct Step {
        QByteArray output; // bytes known to be output
        bool found = false;
        QByteArray rest;   // after the marker, when found
    };

    // Feeds the next chunk. After found, feeding again is a mistake.
    Step feed(QByteArray chunk);

    // The same without taking the chunk: output is head (bytes held back
    // before, known now to be output) followed by body, which points into
    // chunk. Only a short chunk or a carry is copied, so a reader can keep
    // one buffer for the whole stream.
    struct ViewStep {
        QByteArray head;
        QByteArrayView body;
        bool found = false;
        QByteArray rest;
    };
    ViewStep feedView(QByteArrayView chunk);
    // The bytes held back (a possible start of the marker).
    QByteArray carry() const { return m_carry; }
    QByteArray takeCarry();
    const QByteArray &marker() const { return m_marker; }

private:
    QByteArray m_marker;
    QByteArray m_carry;
};

// UTF-8 decoding of a chunked stream: a multi-byte character split between
// chunks comes out whole; malformed bytes come out as U+FFFD.
class StreamTextDecoder {
public:
    QString add(QByteArray bytes);
    // The same, appended to out; bytes are not copied (only the few that
    // finish a character held back), and out keeps its capacity.
    void addTo(QByteArrayView bytes, QString &out);
    // Whatever is still held back, decoded with replacement.
    QString finish();
    qsizetype pending() const { return m_carry.size(); }

private:
    void decodeTo(QByteArrayView bytes, QString &out);

    QByteArray m_carry;
};

} // namespace tw::transfer
