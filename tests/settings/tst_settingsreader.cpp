// The reading rules for config.ini values, on real INI files.
#include <QtTest>

#include <QDir>
#include <QFile>
#include <QSettings>

#include "settings/settingsreader.h"
#include "testenv.h"

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#endif

using velmora::SettingsReader;

namespace {
// Filled by the message handler and emptied by init(), so the tests can compare against absolute
// counts for their own row.
int warningCount = 0;
QStringList warnings;

// Counts just the two kinds of warning the tests are about. The handler passes nothing on, so
// other messages are dropped while it is installed. The counter and the list grow together, which
// makes warnings.first() valid whenever the count is above zero.
void countWarnings(QtMsgType type, const QMessageLogContext &, const QString &text)
{
    if (type == QtWarningMsg
        && (text.startsWith(QLatin1String("Unusable setting:"))
            || text.startsWith(QLatin1String("Relative folder setting:")))) {
        ++warningCount;
        warnings << text;
    }
}

// An INI file holding the value as typed, so it keeps its exact text. A new file each
// time: QSettings caches a file in the process by its size and time stamp.
QString writeIni(const QString &key, const QString &value)
{
    // Lives for the whole process, so file names do not repeat even between tests.
    static int serial = 0;
    const QString path =
        QDir(velmora::test::makeScratchDir("ini")).filePath(QStringLiteral("config%1.ini").arg(++serial));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return {};
    // The part before the first slash becomes the INI section and the rest the key:
    // "Process/DelayMS" with "40" gives "[Process]" and then "DelayMS=40".
    const int slash = key.indexOf(QLatin1Char('/'));
    // The three-argument arg() fills the places in one pass, so percent signs inside the value are
    // not taken for further places. The file is flushed and closed when it goes out of scope,
    // before the caller opens the path with QSettings.
    file.write(QStringLiteral("[%1]\n%2=%3\n").arg(key.left(slash), key.mid(slash + 1), value).toUtf8());
    return path;
}
} // namespace

// Most tests write a value to an INI file, read it through a SettingsReader and check both the
// result and the number of warnings. The reader remembers what it has reported, so repeated reads
// within a test use the same reader on purpose, while separate rows start with a new one.
class TestSettingsReader : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        velmora::test::resetTestHome();
        // Stays installed for the rest of the run and replaces the handler QtTest set up.
        qInstallMessageHandler(countWarnings);
    }

    void init()
    {
        warningCount = 0;
        warnings.clear();
    }

    // Pins the limits and defaults themselves, so a changed range shows up here by name and not
    // just as a shifted result in integers().
    void rangesOfEveryKey_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<qint64>("minimum");
        QTest::addColumn<qint64>("maximum");
        QTest::addColumn<qint64>("defaultValue");
        QTest::newRow("frame delay") << "Process/DelayMS" << 0LL << 10000LL << 10LL;
        QTest::newRow("camera count") << "Input/maxCamerasToCheck" << 0LL << 20LL << 5LL;
        QTest::newRow("exit time-out") << "Process/exitTimeOutSeconds" << 1LL << 99LL << 10LL;
        // The maximum is the largest unsigned 32-bit number, which does not fit an int; that is
        // why these columns are qint64.
        QTest::newRow("frames per file") << "Save/recordMaxFrames" << 0LL << 4294967295LL << 20000LL;
        QTest::newRow("trigger timeout") << "YOLO/beepIntervalMs" << 100LL << 100000LL << 3000LL;
        QTest::newRow("buffer frames") << "YOLO/postDetectionBufferFrames" << 1LL << 3000LL << 30LL;
        QTest::newRow("seconds before the trigger") << "YOLO/preDetectionSeconds" << 0LL << 30LL << 0LL;
        QTest::newRow("enrolment frames") << "Process/enrolmentFrames" << 1LL << 50LL << 5LL;
        QTest::newRow("keep days") << "Save/keepDays" << 0LL << 3650LL << 0LL;
    }

    void rangesOfEveryKey()
    {
        QFETCH(QString, key);
        QFETCH(qint64, minimum);
        QFETCH(qint64, maximum);
        QFETCH(qint64, defaultValue);
        const velmora::IntegerSetting &row = velmora::integerSetting(key);
        QCOMPARE(row.minimum, minimum);
        QCOMPARE(row.maximum, maximum);
        QCOMPARE(row.defaultValue, defaultValue);
        // Equals the number of rows above. A setting added to the table fails here until it gets a
        // row and this count is raised.
        QCOMPARE(velmora::integerSettings().size(), 9);
    }

    // Three outcomes are covered. A whole number in range is used as it is, without a warning. A
    // whole number outside the range moves to the nearer limit with one warning, so -50 gives 0
    // for a 0 to 10000 delay. Text that is not a whole number gives the default with one warning,
    // so "fast" gives 10.
    void integers_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("text");
        QTest::addColumn<qint64>("used");
        QTest::addColumn<int>("warned");
        QTest::newRow("delay in range") << "Process/DelayMS"
                                        << "40" << 40LL << 0;
        QTest::newRow("delay zero") << "Process/DelayMS"
                                    << "0" << 0LL << 0;
        QTest::newRow("delay at the top") << "Process/DelayMS"
                                          << "10000" << 10000LL << 0;
        QTest::newRow("delay with a plus") << "Process/DelayMS"
                                           << "+25" << 25LL << 0;
        QTest::newRow("delay int max") << "Process/DelayMS"
                                       << "2147483647" << 10000LL << 1;
        QTest::newRow("delay negative") << "Process/DelayMS"
                                        << "-50" << 0LL << 1;
        QTest::newRow("delay not a number") << "Process/DelayMS"
                                            << "fast" << 10LL << 1;
        // A key that is present but empty is a bad value and is reported, unlike a missing key,
        // which missingKeyIsTheDefaultQuietly() expects to pass in silence.
        QTest::newRow("delay empty") << "Process/DelayMS"
                                     << "" << 10LL << 1;
        // A fraction is not rounded or cut to 12; it counts as no whole number and gives the
        // default.
        QTest::newRow("delay fraction") << "Process/DelayMS"
                                        << "12.5" << 10LL << 1;
        QTest::newRow("delay hex") << "Process/DelayMS"
                                   << "0x20" << 10LL << 1;
        // QSettings splits an unquoted comma in an INI value into a string list, so the reader
        // gets a list here and not one text.
        QTest::newRow("delay list") << "Process/DelayMS"
                                    << "1, 2" << 10LL << 1;
        // Twenty nines overflow a 64-bit integer, so a plain conversion fails just as it does for
        // "fast". The reader still has to see a number that is too large and use the maximum
        // 10000, not the default 10. The next row asks the same of the negative side, with the
        // minimum.
        QTest::newRow("delay beyond 64 bits") << "Process/DelayMS"
                                              << "99999999999999999999" << 10000LL << 1;
        QTest::newRow("delay beyond 64 bits negative") << "Process/DelayMS"
                                                       << "-99999999999999999999" << 0LL << 1;
        QTest::newRow("cameras int max") << "Input/maxCamerasToCheck"
                                         << "2147483647" << 20LL << 1;
        QTest::newRow("cameras zero") << "Input/maxCamerasToCheck"
                                      << "0" << 0LL << 0;
        QTest::newRow("cameras negative") << "Input/maxCamerasToCheck"
                                          << "-7" << 0LL << 1;
        QTest::newRow("cameras garbage") << "Input/maxCamerasToCheck"
                                         << "three" << 5LL << 1;
        // The lowest time-out is 1, so zero is raised to 1 and reported, while zero is valid for
        // the delay and the camera count.
        QTest::newRow("exit time-out zero") << "Process/exitTimeOutSeconds"
                                            << "0" << 1LL << 1;
        QTest::newRow("exit time-out negative") << "Process/exitTimeOutSeconds"
                                                << "-10" << 1LL << 1;
        QTest::newRow("exit time-out huge") << "Process/exitTimeOutSeconds"
                                            << "3600" << 99LL << 1;
        QTest::newRow("exit time-out in range") << "Process/exitTimeOutSeconds"
                                                << "45" << 45LL << 0;
        QTest::newRow("frames in range") << "Save/recordMaxFrames"
                                         << "150" << 150LL << 0;
        QTest::newRow("frames zero") << "Save/recordMaxFrames"
                                     << "0" << 0LL << 0;
        QTest::newRow("frames unsigned max") << "Save/recordMaxFrames"
                                             << "4294967295" << 4294967295LL << 0;
        // One above the 32-bit maximum must stop at the maximum. Narrowing it to 32 bits before
        // the range check would wrap it to 0, which is a valid value and would go unreported.
        QTest::newRow("frames above unsigned") << "Save/recordMaxFrames"
                                               << "4294967296" << 4294967295LL << 1;
        // The whole text must be a number: leading digits are not enough, so this gives 20000 and
        // not 12.
        QTest::newRow("frames not a number") << "Save/recordMaxFrames"
                                             << "12k" << 20000LL << 1;
        QTest::newRow("frames empty") << "Save/recordMaxFrames"
                                      << "" << 20000LL << 1;
        QTest::newRow("frames negative") << "Save/recordMaxFrames"
                                         << "-5" << 0LL << 1;
        QTest::newRow("trigger timeout below") << "YOLO/beepIntervalMs"
                                               << "-1" << 100LL << 1;
        QTest::newRow("trigger timeout above") << "YOLO/beepIntervalMs"
                                               << "1000000" << 100000LL << 1;
        QTest::newRow("trigger timeout in range") << "YOLO/beepIntervalMs"
                                                  << "500" << 500LL << 0;
        QTest::newRow("buffer zero") << "YOLO/postDetectionBufferFrames"
                                     << "0" << 1LL << 1;
        QTest::newRow("buffer above") << "YOLO/postDetectionBufferFrames"
                                      << "5000" << 3000LL << 1;
        // The percent signs must come through file, reader and warning unharmed: integers() still
        // expects the message to end in "- using 30".
        QTest::newRow("buffer garbage") << "YOLO/postDetectionBufferFrames"
                                        << "%n%s" << 30LL << 1;
        QTest::newRow("enrolment frames zero") << "Process/enrolmentFrames"
                                               << "0" << 1LL << 1;
        QTest::newRow("enrolment frames above") << "Process/enrolmentFrames"
                                                << "51" << 50LL << 1;
        QTest::newRow("keep days a year") << "Save/keepDays"
                                          << "365" << 365LL << 0;
        QTest::newRow("keep days negative") << "Save/keepDays"
                                            << "-1" << 0LL << 1;
        QTest::newRow("keep days above ten years") << "Save/keepDays"
                                                   << "4000" << 3650LL << 1;
        QTest::newRow("seconds before in range") << "YOLO/preDetectionSeconds"
                                                 << "2" << 2LL << 0;
        QTest::newRow("seconds before negative") << "YOLO/preDetectionSeconds"
                                                 << "-3" << 0LL << 1;
        QTest::newRow("seconds before above") << "YOLO/preDetectionSeconds"
                                              << "45" << 30LL << 1;
    }

    // The same rules as for integers, with limits 0.3 and 0.99 and default 0.7: 0.1 is raised to
    // 0.3, and 1 is lowered to 0.99.
    void decimals_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<double>("used");
        QTest::addColumn<int>("warned");
        QTest::newRow("threshold in range") << "0.8" << 0.8 << 0;
        QTest::newRow("threshold at the bottom") << "0.3" << 0.3 << 0;
        QTest::newRow("threshold at the top") << "0.99" << 0.99 << 0;
        QTest::newRow("threshold too low") << "0.1" << 0.3 << 1;
        QTest::newRow("threshold of one") << "1" << 0.99 << 1;
        // The comma makes this a list of "0" and "8" in an INI file, so it gives the default and
        // is not read as 0.8.
        QTest::newRow("threshold with a comma") << "0,8" << 0.7 << 1;
        QTest::newRow("threshold not a number") << "strict" << 0.7 << 1;
        QTest::newRow("threshold empty") << "" << 0.7 << 1;
        QTest::newRow("threshold infinite") << "inf" << 0.7 << 1;
    }

    void decimals()
    {
        QFETCH(QString, text);
        QFETCH(double, used);
        QFETCH(int, warned);
        const QString key = QStringLiteral("Process/recognitionThreshold");
        const QSettings settings(writeIni(key, text), QSettings::IniFormat);
        SettingsReader reader;
        QCOMPARE(reader.readReal(settings, key), used);
        QCOMPARE(warningCount, warned);
        // The second read goes through the same reader: the value must come out the same and the
        // warning count must not move.
        QCOMPARE(reader.readReal(settings, key), used);
        QCOMPARE(warningCount, warned);

        const velmora::RealSetting &threshold = velmora::realSetting(key);
        QCOMPARE(threshold.defaultValue, 0.7);
        // A file that holds only some other key, to show the default for a key that is not there.
        const QSettings none(writeIni("Save/ImageFormat", ".png"), QSettings::IniFormat);
        QCOMPARE(reader.readReal(none, key), 0.7);
    }

    void integers()
    {
        QFETCH(QString, key);
        QFETCH(QString, text);
        QFETCH(qint64, used);
        QFETCH(int, warned);
        const QSettings settings(writeIni(key, text), QSettings::IniFormat);
        SettingsReader reader;
        QCOMPARE(reader.readInteger(settings, key), used);
        QCOMPARE(warningCount, warned);
        if (warned) {
            // The message must name the key and end with the value really used, such as "- using
            // 0" for a delay of -50. Changing the wording of that ending breaks these rows.
            QVERIFY2(warnings.first().contains(key), qPrintable(warnings.first()));
            QVERIFY2(warnings.first().endsWith(QStringLiteral("- using %1").arg(used)), qPrintable(warnings.first()));
        }
        // Every later refresh reads the same file: no second warning.
        QCOMPARE(reader.readInteger(settings, key), used);
        QCOMPARE(warningCount, warned);
    }

    void missingKeyIsTheDefaultQuietly()
    {
        const QSettings settings(writeIni("Save/ImageFormat", ".png"), QSettings::IniFormat);
        SettingsReader reader;
        // Goes through the reader's own table, so a newly added setting is covered here without a
        // further row.
        for (const velmora::IntegerSetting &row : velmora::integerSettings())
            QCOMPARE(reader.readInteger(settings, row.key), row.defaultValue);
        QCOMPARE(warningCount, 0);
    }

    // A value stored in this process keeps its type until written out: numbers too.
    void storedNumbersOfOtherTypes()
    {
        const velmora::IntegerSetting &delay = velmora::integerSetting("Process/DelayMS");
        // Left unset on purpose of the calls below: toInteger() has to write it each time, also
        // for a good value, as the step from OutOfRange back to None shows.
        SettingsReader::Fault fault;
        // An int, an unsigned int, a list and an invalid QVariant are passed directly, with no INI
        // file that would turn them into text.
        QCOMPARE(SettingsReader::toInteger(QVariant(2147483647), delay, &fault), 10000LL);
        QCOMPARE(fault, SettingsReader::Fault::OutOfRange);
        QCOMPARE(SettingsReader::toInteger(QVariant(250u), delay, &fault), 250LL);
        QCOMPARE(fault, SettingsReader::Fault::None);
        QCOMPARE(SettingsReader::toInteger(QVariant(QStringList{"1", "2"}), delay, &fault), 10LL);
        QCOMPARE(fault, SettingsReader::Fault::NotANumber);
        // An invalid QVariant is reported as NotANumber at this level, although readInteger()
        // gives no warning for a key that is missing.
        QCOMPARE(SettingsReader::toInteger(QVariant(), delay, &fault), 10LL);
        QCOMPARE(fault, SettingsReader::Fault::NotANumber);
    }

    // Warned once per bad value: a new bad value, or the old one back after a good one,
    // is reported again.
    void warnsOncePerBadValue()
    {
        const QString key = QStringLiteral("Process/DelayMS");
        SettingsReader reader;
        // Each call writes a new file but uses the one reader, so what the reader remembers must
        // hang on the key and its value, not on the file or the QSettings object.
        const auto read = [&](const QString &text) {
            const QSettings settings(writeIni(key, text), QSettings::IniFormat);
            return reader.readInteger(settings, key);
        };
        QCOMPARE(read("-1"), 0LL);
        QCOMPARE(read("-1"), 0LL);
        QCOMPARE(warningCount, 1);
        // Both -1 and -2 end up as 0, so the reader has to compare the stored values; comparing
        // the results would miss this second fault.
        QCOMPARE(read("-2"), 0LL);
        QCOMPARE(warningCount, 2);
        // The good value makes the reader forget -2, which is why the next read raises the count
        // from 2 to 3.
        QCOMPARE(read("30"), 30LL);
        QCOMPARE(read("-2"), 0LL);
        QCOMPARE(warningCount, 3);
        // Another key's warning is its own.
        const QSettings other(writeIni("YOLO/beepIntervalMs", "-2"), QSettings::IniFormat);
        // The same text "-2" was just reported for the delay, yet it counts again under this key.
        QCOMPARE(reader.readInteger(other, "YOLO/beepIntervalMs"), 100LL);
        QCOMPARE(warningCount, 4);
    }

    // Usable absolute paths are taken as they are and created if missing. Relative ones are placed
    // below the home folder with a warning. What cannot be a folder gives the default, also with a
    // warning.
    void folders_data()
    {
        // "<base>" stands for a scratch folder, "<home>" for the user's home folder (the
        // test's own), "<fallback>" for the default.
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("used");
        QTest::addColumn<QString>("warning"); // the start of the one warning; empty: none
        const QString unusable = "Unusable setting:";
        const QString relative = "Relative folder setting:";
        QTest::newRow("existing folder") << "<base>/there"
                                         << "<base>/there"
                                         << "";
        QTest::newRow("missing nested folder") << "<base>/new/a/b"
                                               << "<base>/new/a/b"
                                               << "";
        QTest::newRow("empty") << ""
                               << "<fallback>" << unusable;
        QTest::newRow("blanks only") << "   "
                                     << "<fallback>" << unusable;
        QTest::newRow("a file") << "<base>/file.txt"
                                << "<fallback>" << unusable;
        // No folder can be made below a plain file, so creating it fails and the default is used.
        QTest::newRow("below a file") << "<base>/file.txt/sub"
                                      << "<fallback>" << unusable;
        // The proc file system does not let even root create folders, so this fails under any
        // account.
        QTest::newRow("not creatable") << "/proc/velmora-cannot-be"
                                       << "<fallback>" << unusable;
        QTest::newRow("relative name") << "relative-out"
                                       << "<home>/relative-out" << relative;
        // The "./" step is cleaned away, so the folder used and named in the warning is the plain
        // path.
        QTest::newRow("relative nested path") << "Videos/out/./x"
                                              << "<home>/Videos/out/x" << relative;
        QTest::newRow("relative path with a dot") << "./here"
                                                  << "<home>/here" << relative;
        // A leading tilde is not expanded by Qt. The reader has to do it, and the result is
        // reported like a relative path.
        QTest::newRow("tilde and slash") << "~/Pictures/faces"
                                         << "<home>/Pictures/faces" << relative;
        QTest::newRow("tilde alone") << "~"
                                     << "<home>" << relative;
        // Placed below the home folder, this name hits the file that folders() creates there. Only
        // the "Unusable" warning is expected, not one for being relative as well.
        QTest::newRow("relative path to a file") << "home-file.txt"
                                                 << "<fallback>" << unusable;
    }

    void folders()
    {
        QFETCH(QString, value);
        QFETCH(QString, used);
        QFETCH(QString, warning);
        const QString base = velmora::test::makeScratchDir("folders");
        const QString home = QDir::homePath();
        // The rows below create files and folders in the home folder, so make sure Qt takes it
        // from HOME first.
        QVERIFY(home.startsWith(qEnvironmentVariable("HOME")));
        QVERIFY(QDir().mkpath(base + "/there"));
        for (const QString &path : {base + "/file.txt", home + "/home-file.txt"}) {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("x");
        }
        // replace() changes its string in place, so it works on a copy and the fetched value keeps
        // its placeholders.
        const QString folder = QString(value).replace("<base>", base);
        const QString fallback = base + "/default/faces";
        const QString expected =
            QString(used).replace("<base>", base).replace("<home>", home).replace("<fallback>", fallback);
        // The working directory is not the home folder, so a folder made there would show.
        const QString work = velmora::test::makeScratchDir("work");
        const QString previous = QDir::currentPath();
        QVERIFY(QDir::setCurrent(work));
        // A failed QCOMPARE or QVERIFY returns from the function at once; the guard puts the
        // working directory back on that way out too.
        const auto restore = qScopeGuard([&] { QDir::setCurrent(previous); });

        SettingsReader reader;
        QCOMPARE(reader.usableFolder("Save/ImageFolder", folder, fallback), expected);
        // usableFolder() has to leave a real folder behind, and that includes the default, which
        // does not exist before the call.
        QVERIFY(QFileInfo(expected).isDir());
        QCOMPARE(warningCount, warning.isEmpty() ? 0 : 1);
        if (!warning.isEmpty())
            QVERIFY2(warnings.first().startsWith(warning) && warnings.first().contains("Save/ImageFolder")
                         && warnings.first().contains(expected),
                     qPrintable(warnings.first()));
        // The plain files that stood in the way must still be files: the reader may not replace
        // them with folders.
        QVERIFY(QFileInfo(base + "/file.txt").isFile());
        QVERIFY(QFileInfo(home + "/home-file.txt").isFile());
        // Anything in here would mean that a relative value was resolved against the working
        // directory instead of the home folder.
        QCOMPARE(QDir(work).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());

        // Read again, as every refresh does: the same folder, no second warning.
        QCOMPARE(reader.usableFolder("Save/ImageFolder", folder, fallback), expected);
        // By now the folder exists, so this also covers reading a value whose folder an earlier
        // read created.
        QCOMPARE(warningCount, warning.isEmpty() ? 0 : 1);
    }

    // A private folder (the face folder) is the user's alone when this creates it; one
    // that is there already keeps its mode.
    void privateFolders_data()
    {
        QTest::addColumn<QString>("value"); // "<base>" stands for a scratch folder
        QTest::addColumn<int>("access");
        QTest::addColumn<int>("mode");
        using A = SettingsReader::FolderAccess;
        // The enum travels as an int, so it needs no meta type of its own for the data table. The
        // modes are octal.
        QTest::newRow("private, created") << "<base>/faces" << int(A::Private) << 0700;
        QTest::newRow("private, created with its parents") << "<base>/a/b/faces" << int(A::Private) << 0700;
        // Keeps 0755 although private access is asked for, because the folder was not created by
        // the reader.
        QTest::newRow("private, there already") << "<base>/open" << int(A::Private) << 0755;
        // An empty value leads to the default folder, which must be just as private when it is
        // created.
        QTest::newRow("private default, created") << "" << int(A::Private) << 0700;
        // With the umask of 022 that privateFolders() sets, an ordinary new folder gets 0777 less
        // 022, which is 0755.
        QTest::newRow("shared, created") << "<base>/clips" << int(A::Shared) << 0755;
    }

    void privateFolders()
    {
#ifndef Q_OS_UNIX
        QSKIP("modes are Unix ones");
#else
        QFETCH(QString, value);
        QFETCH(int, access);
        QFETCH(int, mode);
        ::umask(022);
        const QString base = velmora::test::makeScratchDir("private");
        QVERIFY(QDir().mkpath(base + "/open"));
        // Sets the mode outright, so the starting point does not depend on how mkpath() made the
        // folder.
        QCOMPARE(::chmod(QFile::encodeName(base + "/open").constData(), 0755), 0);
        const QString folder = QString(value).replace("<base>", base);
        SettingsReader reader;
        const QString used = reader.usableFolder("Save/ImageFolder", folder, base + "/default/faces",
                                                 SettingsReader::FolderAccess(access));
        struct stat info;
        QCOMPARE(::stat(QFile::encodeName(used).constData(), &info), 0);
        // st_mode also holds the file type; the mask keeps the permission bits and the set-id and
        // sticky bits, so a stray one of those fails too.
        QCOMPARE(int(info.st_mode & 07777), mode);
#endif
    }
};

// Nothing here needs a window, so a main with a QCoreApplication is enough and the test runs
// without a display.
QTEST_GUILESS_MAIN(TestSettingsReader)
#include "tst_settingsreader.moc"
