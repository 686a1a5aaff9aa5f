#include "protocol/file_listing.h"

#include <QTest>

using namespace tw;

Q_DECLARE_METATYPE(FileListing)

namespace {

FileListing::File file(const QString &name, const QString &path, qint64 size, qint64 modified)
{
    return {name, path, size, modified};
}

} // namespace

class TestFileListing : public QObject {
    Q_OBJECT

private slots:
    // The exact line the desktop writes, and the same listing read back.
    void buildAndParse_data()
    {
        QTest::addColumn<FileListing>("listing");
        QTest::addColumn<QByteArray>("line");

        QTest::newRow("empty root") << FileListing{"/", std::nullopt, {}, {}}
                                    << QByteArray("OK:{\"path\":\"/\",\"parent\":null,\"dirs\":[],\"files\":[]}"
                                                  "\n");
        QTest::newRow("empty folder") << FileListing{"/tmp/e", QString("/tmp"), {}, {}}
                                      << QByteArray("OK:{\"path\":\"/tmp/e\",\"parent\":\"/tmp\",\"dirs\":[],\"files\":[]}"
                                                    "\n");
        QTest::newRow("folders and files")
            << FileListing{"/home/ann",
                           QString("/home"),
                           {"/home/ann/Docs", "/home/ann/music"},
                           {file("a.txt", "/home/ann/a.txt", 0, 1700000000123),
                            file("B.bin", "/home/ann/B.bin", 4294967296LL, 0)}}
            << QByteArray("OK:{\"path\":\"/home/ann\",\"parent\":\"/home\",\"dirs\":[\"/home/ann/Docs\",\"/home/ann/music\"],"
                          "\"files\":[{\"name\":\"a.txt\",\"path\":\"/home/ann/a.txt\",\"size\":0,\"modified\":1700000000123},"
                          "{\"name\":\"B.bin\",\"path\":\"/home/ann/B.bin\",\"size\":4294967296,\"modified\":0}]}"
                          "\n");
        QTest::newRow("quotes and backslashes")
            << FileListing{"/q", QString("/"), {"/q/say \"hi\""}, {file("a\\b\"c", "/q/a\\b\"c", 3, 5)}}
            << QByteArray("OK:{\"path\":\"/q\",\"parent\":\"/\",\"dirs\":[\"/q/say \\\"hi\\\"\"],"
                          "\"files\":[{\"name\":\"a\\\\b\\\"c\",\"path\":\"/q/a\\\\b\\\"c\",\"size\":3,\"modified\":5}]}"
                          "\n");
        QTest::newRow("control characters")
            << FileListing{"/c", QString("/"), {QString("/c/line\nfeed")},
                           {file(QString("t\tx\x01\x1f\x7f"), QString("/c/t\tx\x01\x1f\x7f"), 1, 2)}}
            << QByteArray("OK:{\"path\":\"/c\",\"parent\":\"/\",\"dirs\":[\"/c/line\\nfeed\"],"
                          "\"files\":[{\"name\":\"t\\tx\\u0001\\u001f\x7f\",\"path\":\"/c/t\\tx\\u0001\\u001f\x7f\","
                          "\"size\":1,\"modified\":2}]}\n");
        QTest::newRow("non-ASCII as it is")
            << FileListing{QString::fromUtf8("/日本"), QString("/"), {QString::fromUtf8("/日本/é")},
                           {file(QString::fromUtf8("😀.txt"), QString::fromUtf8("/日本/😀.txt"), 7, 8)}}
            << QByteArray("OK:{\"path\":\"/\xE6\x97\xA5\xE6\x9C\xAC\",\"parent\":\"/\","
                          "\"dirs\":[\"/\xE6\x97\xA5\xE6\x9C\xAC/\xC3\xA9\"],"
                          "\"files\":[{\"name\":\"\xF0\x9F\x98\x80.txt\",\"path\":\"/\xE6\x97\xA5\xE6\x9C\xAC/"
                          "\xF0\x9F\x98\x80.txt\",\"size\":7,\"modified\":8}]}\n");
        QTest::newRow("before 1970") << FileListing{"/", std::nullopt, {}, {file("old", "/old", 1, -1)}}
                                     << QByteArray("OK:{\"path\":\"/\",\"parent\":null,\"dirs\":[],"
                                                   "\"files\":[{\"name\":\"old\",\"path\":\"/old\",\"size\":1,\"modified\":-1}]}"
                                                   "\n");
        QTest::newRow("replacement character") << FileListing{"/r", QString("/"), {QString("/r/a\uFFFDb")}, {}}
                                               << QByteArray("OK:{\"path\":\"/r\",\"parent\":\"/\","
                                                             "\"dirs\":[\"/r/a\xEF\xBF\xBD" "b\"],\"files\":[]}\n");
    }
    void buildAndParse()
    {
        QFETCH(FileListing, listing);
        QFETCH(QByteArray, line);
        QCOMPARE(listing.build(), line);
        QVERIFY(line.startsWith("OK:") && line.endsWith('\n'));
        QString error;
        const auto parsed = FileListing::parse(line.sliced(3).chopped(1), &error);
        QVERIFY2(parsed, qPrintable(error));
        QCOMPARE(*parsed, listing);
    }

    // What the phone accepts and the reason it gives for what it does not.
    void parse_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<std::optional<FileListing>>("listing");
        QTest::addColumn<QString>("error");
        using L = std::optional<FileListing>;

        QTest::newRow("everything absent") << QByteArray("{}") << L(FileListing{}) << QString();
        QTest::newRow("everything null") << QByteArray("{\"path\":null,\"parent\":null,\"dirs\":null,\"files\":null}")
                                         << L(FileListing{}) << QString();
        QTest::newRow("other members ignored") << QByteArray("{\"path\":\"/x\",\"extra\":[1],\"dirs\":[]}")
                                               << L(FileListing{"/x", std::nullopt, {}, {}}) << QString();
        QTest::newRow("fractions cut")
            << QByteArray("{\"files\":[{\"name\":\"n\",\"path\":\"/n\",\"size\":10.9,\"modified\":-2.5}]}")
            << L(FileListing{{}, std::nullopt, {}, {file("n", "/n", 10, -2)}}) << QString();
        QTest::newRow("beyond 2^53 exactly")
            << QByteArray("{\"files\":[{\"name\":\"n\",\"path\":\"/n\",\"size\":9007199254740993,\"modified\":0}]}")
            << L(FileListing{{}, std::nullopt, {}, {file("n", "/n", 9007199254740993LL, 0)}}) << QString();
        QTest::newRow("not JSON") << QByteArray("{\"path\":") << L() << QString("unterminated object");
        QTest::newRow("not an object") << QByteArray("[]") << L() << QString("not an object");
        QTest::newRow("path a number") << QByteArray("{\"path\":1}") << L() << QString("\"path\" is not a string");
        QTest::newRow("parent a list") << QByteArray("{\"parent\":[]}") << L()
                                       << QString("\"parent\" is not a string");
        QTest::newRow("dirs an object") << QByteArray("{\"dirs\":{}}") << L() << QString("\"dirs\" is not a list");
        QTest::newRow("a folder a number") << QByteArray("{\"dirs\":[\"/a\",2]}") << L()
                                           << QString("a folder is not a string");
        QTest::newRow("files a string") << QByteArray("{\"files\":\"x\"}") << L()
                                        << QString("\"files\" is not a list");
        QTest::newRow("a file a string") << QByteArray("{\"files\":[\"x\"]}") << L()
                                         << QString("a file is not an object");
        QTest::newRow("no modified") << QByteArray("{\"files\":[{\"name\":\"n\",\"path\":\"/n\",\"size\":1}]}") << L()
                                     << QString("a file lacks its name, path, size or time");
        QTest::newRow("size a string")
            << QByteArray("{\"files\":[{\"name\":\"n\",\"path\":\"/n\",\"size\":\"1\",\"modified\":0}]}") << L()
            << QString("a file lacks its name, path, size or time");
        QTest::newRow("name null") << QByteArray("{\"files\":[{\"name\":null,\"path\":\"/n\",\"size\":1,\"modified\":0}]}")
                                   << L() << QString("a file lacks its name, path, size or time");
        // The members are checked in wire order: the first fault is the one told.
        QTest::newRow("first fault wins") << QByteArray("{\"files\":3,\"path\":false}") << L()
                                          << QString("\"path\" is not a string");
    }
    void parse()
    {
        QFETCH(QByteArray, json);
        QFETCH(std::optional<FileListing>, listing);
        QFETCH(QString, error);
        QString reason;
        const auto parsed = FileListing::parse(json, &reason);
        QCOMPARE(parsed, listing);
        QCOMPARE(reason, error);
    }

    // Read as it arrives, in pieces of any size, a listing comes out the
    // same as read whole.
    void readerMatchesWholeParse_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<int>("piece");
        const QByteArray listing = FileListing{"/home/ann",
                                               QString("/home"),
                                               {"/home/ann/Docs", QString::fromUtf8("/home/ann/日本 \"q\"")},
                                               {file("a.txt", "/home/ann/a.txt", 0, 1700000000123),
                                                file(QString::fromUtf8("😀\\b"), "/x", 4294967296LL, -5)}}
                                       .build()
                                       .sliced(3)
                                       .chopped(1);
        for (int piece : {1, 2, 3, 7, 64, 100000})
            QTest::newRow(qPrintable(QStringLiteral("pieces of %1").arg(piece))) << listing << piece;
        QTest::newRow("spaces everywhere")
            << QByteArray(" { \"path\" : \"/p\" , \"extra\" : { \"a\" : [ 1 , \"]}\" ] } , \"dirs\" : [ \"/p/a\" , "
                          "\"/p/b\" ] , \"files\" : null , \"parent\" : null } ")
            << 5;
        QTest::newRow("members in another order")
            << QByteArray("{\"files\":[{\"name\":\"n\",\"path\":\"/n\",\"size\":1,\"modified\":2}],\"dirs\":[\"/d\"],"
                          "\"parent\":\"/\",\"path\":\"/q\"}")
            << 3;
    }
    void readerMatchesWholeParse()
    {
        QFETCH(QByteArray, json);
        QFETCH(int, piece);
        const auto whole = FileListing::parse(json);
        QVERIFY(whole);
        FileListingReader reader(1000);
        FileListing read;
        for (qsizetype at = 0; at < json.size(); at += piece) {
            QVERIFY2(reader.feed(QByteArrayView(json).sliced(at, std::min<qsizetype>(piece, json.size() - at))),
                     qPrintable(reader.error()));
            read.dirs += reader.takeDirs();
            read.files += reader.takeFiles();
        }
        QVERIFY(reader.complete());
        read.path = reader.path();
        read.parent = reader.parent();
        QCOMPARE(read, *whole);
        QCOMPARE(reader.entriesSeen(), qint64(whole->dirs.size() + whole->files.size()));
    }

    // Past the cap entries are counted, not kept, and not even read.
    void readerKeepsTheFirstEntries()
    {
        QByteArray json = "{\"path\":\"/p\",\"dirs\":[\"/p/0\",\"/p/1\",\"/p/2\"],\"files\":[";
        for (int i = 0; i < 6; ++i)
            json += QByteArray(i ? "," : "") + "{\"name\":\"" + QByteArray::number(i)
                    + "\",\"path\":\"/p/f\",\"size\":1,\"modified\":0}";
        json += ",{\"not\":\"a file\"},7]}"; // past the cap: counted, not checked
        FileListingReader reader(5);
        QVERIFY2(reader.feed(json), qPrintable(reader.error()));
        QVERIFY(reader.complete());
        QCOMPARE(reader.takeDirs(), (QStringList{"/p/0", "/p/1", "/p/2"}));
        const auto files = reader.takeFiles();
        QCOMPARE(files.size(), 2);
        QCOMPARE(files[1].name, QStringLiteral("1"));
        QCOMPARE(reader.entriesSeen(), qint64(11));
        QVERIFY(reader.takeDirs().isEmpty()); // taken once
    }

    void readerRefuses_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<QString>("error");
        QTest::newRow("not an object") << QByteArray("[]") << QString("not an object");
        QTest::newRow("not UTF-8 before it") << QByteArray("\xFF{}") << QString("not an object");
        QTest::newRow("path a number") << QByteArray("{\"path\":1}") << QString("\"path\" is not a string");
        QTest::newRow("parent a list") << QByteArray("{\"parent\":[]}") << QString("\"parent\" is not a string");
        QTest::newRow("dirs an object") << QByteArray("{\"dirs\":{}}") << QString("\"dirs\" is not a list");
        QTest::newRow("a folder a number") << QByteArray("{\"dirs\":[\"/a\",2]}") << QString("a folder is not a string");
        QTest::newRow("files a string") << QByteArray("{\"files\":\"x\"}") << QString("\"files\" is not a list");
        QTest::newRow("a file a string") << QByteArray("{\"files\":[\"x\"]}") << QString("a file is not an object");
        QTest::newRow("no modified") << QByteArray("{\"files\":[{\"name\":\"n\",\"path\":\"/n\",\"size\":1}]}")
                                     << QString("a file lacks its name, path, size or time");
        QTest::newRow("negative size")
            << QByteArray("{\"files\":[{\"name\":\"n\",\"path\":\"/n\",\"size\":-1,\"modified\":0}]}")
            << QString("a file's size is out of range");
        QTest::newRow("a bare word") << QByteArray("{\"path\":nope}") << QString();
        QTest::newRow("a folder not UTF-8") << QByteArray("{\"dirs\":[\"\xC3\"]}") << QString();
        QTest::newRow("no colon") << QByteArray("{\"path\" \"x\"}") << QString("a member lacks its value");
        QTest::newRow("garbage after") << QByteArray("{} x") << QString("garbage at the end of the document");
        QTest::newRow("an entry too long")
            << "{\"dirs\":[\"" + QByteArray(FileListingReader::maxEntryBytes + 10, 'a') + "\"]}"
            << QString("an entry is too long");
    }
    void readerRefuses()
    {
        QFETCH(QByteArray, json);
        QFETCH(QString, error);
        FileListingReader reader(100);
        QVERIFY(!reader.feed(json));
        QVERIFY(!reader.complete());
        if (!error.isEmpty())
            QCOMPARE(reader.error(), error);
        else
            QVERIFY(!reader.error().isEmpty());
        QVERIFY(!reader.feed("}")); // stays refused
    }

    void readerWaitsForTheEnd()
    {
        FileListingReader reader(100);
        QVERIFY(reader.feed("{\"path\":\"/p\",\"dirs\":[\"/p/a\""));
        QVERIFY(!reader.complete());
        QCOMPARE(reader.takeDirs(), QStringList{"/p/a"});
        QVERIFY(reader.feed("]}"));
        QVERIFY(reader.complete());
    }
};

QTEST_GUILESS_MAIN(TestFileListing)
#include "tst_file_listing.moc"
