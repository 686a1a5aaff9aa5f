#pragma once


// Wire format of the file and command service: request words, encoded names,
// line splitting and the small parsers both sides share. Pure functions, no
// sockets, so they can be fuzzed and tested on their own.

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <optional>

namespace tw {

namespace transfer {

inline constexpr quint16 filePort = 52005;
inline constexpr quint16 commandPort = 52006;

inline constexpr char wordList[] = "TWLIST";
inline constexpr char wordGet[] = "TWGET";
inline constexpr char wordSend[] = "TWSEND";
inline constexpr char wordMkdir[] = "TWMKDIR";
inline constexpr char wordRename[] = "TWRENAME";
inline constexpr char wordCmd[] = "TWCMD";
// Asks for the desktop user's home folder; a desktop that predates it
// answers "ERR:Unknown command".
inline constexpr char wordHome[] = "TWHOME";

inline constexpr char okPrefix[] = "OK:";
inline constexpr char errPrefix[] = "ERR:";
inline constexpr char startPrefix[] = "TW_START:";
inline constexpr char endPrefix[] = "\nTW_END:";
inline constexpr char exitPrefix[] = "EXIT:";
inline constexpr char okResult[] = "OK:{\"ok\":true}";

inline constexpr int tokenLength = 8;

// An unfinished request line longer than this ends the connection.
inline constexpr qsizetype maxRequestLine = 64 * 1024;

enum class LineStatus { line, needMore, tooLong };

struct TakenLine {
    LineStatus status = LineStatus::needMore;
    QByteArray line; // without its line feed; a carriage return stays
};

// Takes the first line off the front of buffer. Without a line feed in the
// buffer nothing is taken: needMore, or tooLong once the buffer holds more
// than maxLine bytes of the unfinished line.
TakenLine takeLine(QByteArray &buffer, qsizetype maxLine = maxRequestLine);

// A size line: decimal digits, white space around them allowed. nullopt for
// anything else, for a negative number or one beyond 64 bits.
std::optional<qint64> parseSize(QByteArrayView line);

// The parent folder as the listing reports it: "/a" for "/a/b" and "/a/b/",
// "/" for "/a" and for "/", "." for a bare name.
QString parentPath(const QString &path);

// folder and name joined with one slash.
QString joinPath(const QString &folder, const QString &name);

// Last path component of a name sent by the phone, backslashes counting as
// slashes; nullopt for ".", ".." and for what leaves nothing.
std::optional<QString> cleanName(const QString &name);

// Why a name typed for a new folder or a rename cannot be used as it is
// (it holds a separator or a NUL, or is "." or ".."); empty when it can.
// Cutting such a name down would create something else than asked for.
QString nameProblem(const QString &name);

// The reply to "TWHOME" and its reading: "OK:{\"path\":...}".
QByteArray homeReply(const QString &path);
std::optional<QString> parseHomeReply(const QString &line);

// The first reply line of a download.
QByteArray downloadHeader(qint64 size);

// The command stream's start line and trailer.
QByteArray startLine(const QByteArray &token);
QByteArray trailer(const QByteArray &token, int exitCode);
// What ends the command output: "\nTW_END:" followed by the token.
QByteArray endMarker(const QByteArray &token);

// The exit code of an "EXIT:" line's rest, -1 when it does not parse.
int parseExitCode(const QString &text);

} // namespace transfer

// Name and path helpers shared by the desktop and the phone.
namespace TWTransfer {

// UTF-8 of text in base64url, padded with "=".
QString encodeName(const QString &text);
// The reverse; nullopt when line is not padded base64url or not UTF-8.
std::optional<QString> decodeName(QByteArrayView line);
// After the last slash (backslashes count as slashes); the whole text without one.
QString baseName(const QString &path);
// The last component, trailing slashes ignored; "/" stays "/".
QString displayName(const QString &path);

} // namespace TWTransfer

} // namespace tw
