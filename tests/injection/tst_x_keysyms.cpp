// The X keysyms both keysym backends (XTest, the portal) post.
#include "platform/injection/input_injector.h"
#include "platform/injection/x_keysyms.h"
#include "protocol/key_names.h"

#include <QtTest>

using namespace tw;

class TestXKeysyms : public QObject {
    Q_OBJECT

private slots:
    void everyTableCodeHasAKeysym()
    {
        const auto &table = keys::table();
        QVERIFY(!table.isEmpty());
        for (auto it = table.cbegin(); it != table.cend(); ++it) {
            QVERIFY2(it.key() == it.key().toLower(), qPrintable(it.key()));
            QVERIFY2(xkeys::forKeyCode(it.value()) != xkeys::noSymbol, qPrintable(it.key()));
            // One-character names are their own Latin-1 keysym.
            if (it.key().size() == 1)
                QCOMPARE(xkeys::forKeyCode(it.value()), it.key().at(0).unicode());
        }
        QCOMPARE(xkeys::forKeyCode(-1), xkeys::noSymbol);
    }

    void characters_data()
    {
        QTest::addColumn<uint>("character");
        QTest::addColumn<qulonglong>("keysym");
        QTest::newRow("a") << uint('a') << 0x61ull;
        QTest::newRow("é (Latin-1)") << uint(U'é') << 0xe9ull;
        QTest::newRow("Ж (Unicode form)") << uint(U'Ж') << 0x1000416ull;
        QTest::newRow("emoji") << uint(U'😀') << 0x101f600ull;
        QTest::newRow("line feed") << uint('\n') << 0ull;
        QTest::newRow("delete") << 0x7fu << 0ull;
        QTest::newRow("C1 control") << 0x85u << 0ull;
        QTest::newRow("past Unicode") << 0x110000u << 0ull;
    }
    void characters()
    {
        QFETCH(uint, character);
        QFETCH(qulonglong, keysym);
        QCOMPARE(qulonglong(xkeys::forCharacter(char32_t(character))), keysym);
    }

    // Text is typed one character at a time; a surrogate pair is one.
    void texts_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<qulonglong>("keysym");
        QTest::newRow("a") << "a" << 0x61ull;
        QTest::newRow("emoji, two UTF-16 units") << QString::fromUcs4(U"😀", 1) << 0x101f600ull;
        QTest::newRow("two characters") << "ab" << 0ull;
        QTest::newRow("empty") << "" << 0ull;
        QTest::newRow("tab") << "\t" << 0ull;
    }
    void texts()
    {
        QFETCH(QString, text);
        QFETCH(qulonglong, keysym);
        QCOMPARE(qulonglong(xkeys::forText(text)), keysym);
    }

    void names_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("known");
        QTest::newRow("mediaplay") << "mediaplay" << true;
        QTest::newRow("medianext") << "medianext" << true;
        QTest::newRow("mediaprev") << "mediaprev" << true;
        QTest::newRow("volumeup is a table key") << "volumeup" << false;
        QTest::newRow("empty") << "" << false;
    }
    void names()
    {
        QFETCH(QString, name);
        QFETCH(bool, known);
        QCOMPARE(xkeys::forName(name) != xkeys::noSymbol, known);
    }

    // Control, Alt, Shift, Command: always this order, whatever the flags' order.
    void modifiersOutermostFirst_data()
    {
        QTest::addColumn<quint64>("flags");
        QTest::addColumn<QList<int>>("codes"); // the key table codes of the modifiers
        QTest::newRow("none") << quint64(0) << QList<int>{};
        QTest::newRow("shift") << keyflag::shift << QList<int>{56};
        QTest::newRow("command shift") << (keyflag::command | keyflag::shift) << QList<int>{56, 55};
        QTest::newRow("all") << (keyflag::command | keyflag::shift | keyflag::alternate | keyflag::control)
                             << QList<int>{59, 58, 56, 55};
        QTest::newRow("unknown bits") << quint64(0x1) << QList<int>{};
    }
    void modifiersOutermostFirst()
    {
        QFETCH(quint64, flags);
        QFETCH(QList<int>, codes);
        QList<unsigned long> expected;
        for (int code : codes)
            expected << xkeys::forKeyCode(code);
        QCOMPARE(xkeys::modifiersFor(flags), expected);
    }

    // A release lifts what its own press put down, innermost first, once.
    void heldModifiers()
    {
        xkeys::HeldModifiers<int> held;
        held.pressed(10, {1, 2, 3});
        held.pressed(11, {});
        held.pressed(12, {4});
        QCOMPARE(held.released(11), QList<int>{});
        QCOMPARE(held.released(10), (QList<int>{3, 2, 1}));
        QCOMPARE(held.released(10), QList<int>{});
        held.clear();
        QCOMPARE(held.released(12), QList<int>{});
    }
};

QTEST_GUILESS_MAIN(TestXKeysyms)
#include "tst_x_keysyms.moc"
