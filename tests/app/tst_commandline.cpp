// What the program makes of its arguments: a camera window asked for, help, version,
// or a refusal with the reason.
#include <QtTest>

#include "app/commandline.h"

using velmora::CommandLine;

// Feeds argument lists to CommandLine::parse and checks the action, camera, error and output it
// returns. The table in parse_data() holds what is typed after the program's name; parse() puts a
// name in front, runs the parser once and branches on the expected action. A run carries neither
// error nor output, a refusal carries only an error, and help and version carry only output.
// Declaring the metatype lets the Action enum travel through QVariant, which the table's column
// and QFETCH need.
Q_DECLARE_METATYPE(CommandLine::Action)

class TestCommandLine : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // The version row expects exactly this name and version in the output, and parse() is
        // handed neither, so both have to be set before the first row runs.
        QCoreApplication::setApplicationName(QStringLiteral("Velmora Video Analyzer"));
        QCoreApplication::setApplicationVersion(QStringLiteral("1.0.0"));
    }

    void parse_data()
    {
        QTest::addColumn<QStringList>("arguments"); // after the program's own name
        QTest::addColumn<CommandLine::Action>("action");
        QTest::addColumn<QString>("camera"); // empty: none
        // Not looked at in the Run rows, where both texts have to be empty.
        QTest::addColumn<QString>("said");   // part of the error or the output

        using A = CommandLine::Action;
        const QString emoji = QString::fromUtf8("\xF0\x9F\x93\xB7"); // two UTF-16 units, one character
        QTest::newRow("nothing") << QStringList() << A::Run << ""
                                 << "";
        QTest::newRow("a camera") << QStringList{"--camera", "Office"} << A::Run << "Office"
                                  << "";
        QTest::newRow("a camera after an equals sign") << QStringList{"--camera=Office"} << A::Run << "Office"
                                                       << "";
        QTest::newRow("blanks around the name are trimmed, those inside kept")
            << QStringList{"--camera", "  Front  door "} << A::Run << "Front  door"
            << "";
        QTest::newRow("letters of other scripts") << QStringList{QString::fromUtf8("--camera=Küche Ost 東京")} << A::Run
                                                  << QString::fromUtf8("Küche Ost 東京") << "";
        // QString::size() is 128 here, yet the name is accepted: the limit counts characters, not
        // UTF-16 units.
        QTest::newRow("64 characters of two UTF-16 units each")
            << QStringList{"--camera", emoji.repeated(64)} << A::Run << emoji.repeated(64) << "";
        QTest::newRow("the main window's name means the main window") << QStringList{"--camera", "Main"} << A::Run << ""
                                                                      << "";
        QTest::newRow("another spelling of Main is a camera") << QStringList{"--camera", "main"} << A::Run << "main"
                                                              << "";
        QTest::newRow("an empty name") << QStringList{"--camera", ""} << A::Refuse << ""
                                       << "is empty";
        // U+3000 is the ideographic space, so trimming has to know Unicode blanks and not just the
        // ASCII one.
        QTest::newRow("only blanks") << QStringList{"--camera", " \u3000 "} << A::Refuse << ""
                                     << "is empty";
        QTest::newRow("65 characters") << QStringList{"--camera", QString(65, QLatin1Char('x'))} << A::Refuse << ""
                                       << "longer than 64 characters";
        // One character past the limit, 130 UTF-16 units.
        QTest::newRow("65 characters of two UTF-16 units each")
            << QStringList{"--camera", emoji.repeated(65)} << A::Refuse << ""
            << "longer than 64 characters";
        QTest::newRow("a tab inside") << QStringList{"--camera", "Front\tdoor"} << A::Refuse << ""
                                      << "a control character (U+0009)";
        QTest::newRow("an escape sequence") << QStringList{"--camera", "Front\x1b[2Jdoor"} << A::Refuse << ""
                                            << "a control character (U+001B)";
        // The three bytes are U+2028 in UTF-8. The letter after them must not be a hex digit, or
        // the compiler would read it as part of the \xA8 escape.
        QTest::newRow("a line separator")
            << QStringList{"--camera", QString::fromUtf8("a\xE2\x80\xA8z")} << A::Refuse << ""
            << "a line break (U+2028)";
        // Half a surrogate pair has no valid UTF-8 form, so it is built from a QChar; the "c" that
        // follows is no low surrogate to complete it.
        QTest::newRow("a lone surrogate")
            << QStringList{"--camera", QString(QChar(0xD800)) + QStringLiteral("cam")} << A::Refuse << ""
            << "a broken character (U+D800)";
        // Here the value is absent, while the empty name above is a value that was given; the two
        // get different reasons.
        QTest::newRow("no name after the option") << QStringList{"--camera"} << A::Refuse << ""
                                                  << "Missing value after '--camera'.";
        QTest::newRow("two cameras") << QStringList{"--camera", "A", "--camera", "B"} << A::Refuse << ""
                                     << "Only one --camera";
        QTest::newRow("an unknown option") << QStringList{"--cameras", "A"} << A::Refuse << ""
                                           << "Unknown option 'cameras'.";
        QTest::newRow("a stray argument") << QStringList{"video.mp4"} << A::Refuse << ""
                                          << "Unexpected argument 'video.mp4'.";
        QTest::newRow("help") << QStringList{"--help"} << A::Help << ""
                              << "--camera <name>";
        // The same empty name is refused when it stands alone, so help has to be looked for before
        // the name is judged.
        QTest::newRow("help wins over a bad name") << QStringList{"--camera", "", "-h"} << A::Help << ""
                                                   << "--camera <name>";
        QTest::newRow("version") << QStringList{"--version"} << A::Version << ""
                                 << "Velmora Video Analyzer 1.0.0\n";
    }

    void parse()
    {
        QFETCH(QStringList, arguments);
        QFETCH(CommandLine::Action, action);
        QFETCH(QString, camera);
        QFETCH(QString, said);
        arguments.prepend(QStringLiteral("velmora-video-analyzer"));
        const CommandLine line = CommandLine::parse(arguments);
        QCOMPARE(line.action, action);
        // An empty column means no camera, so a camera that is present but holds an empty string
        // fails here.
        QCOMPARE(line.camera.has_value(), !camera.isEmpty());
        if (line.camera)
            QCOMPARE(*line.camera, camera);
        switch (action) {
        case CommandLine::Action::Run:
            QVERIFY2(line.error.isEmpty(), qPrintable(line.error));
            QVERIFY(line.output.isEmpty());
            break;
        case CommandLine::Action::Refuse:
            // One line that says why and where to look.
            QVERIFY2(line.error.contains(said), qPrintable(line.error));
            QVERIFY(line.error.endsWith(QLatin1String("See --help.")));
            QVERIFY(!line.error.contains(QLatin1Char('\n')));
            QVERIFY(line.output.isEmpty());
            break;
        case CommandLine::Action::Help:
        case CommandLine::Action::Version:
            // Text around the expected part is allowed, so the help can grow without a change to
            // the table.
            QVERIFY2(line.output.contains(said), qPrintable(line.output));
            QVERIFY(line.error.isEmpty());
            break;
        }
    }
};

QTEST_GUILESS_MAIN(TestCommandLine)
#include "tst_commandline.moc"
