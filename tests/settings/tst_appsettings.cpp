// The settings value the window runs with, read from real INI files without a window.
#include <QtTest>

#include <QDir>
#include <QFile>
#include <QScopeGuard>
#include <QSettings>
#include <QStandardPaths>

#include <functional>

#include "settings/appsettings.h"
#include "settings/settingsreader.h"
#include "testenv.h"

using velmora::AppSettings;
using velmora::SettingsReader;

namespace {
// Lines kept by collectWarnings(). The list is global because a Qt message handler is a plain
// function and cannot capture a test object; init() empties it before each test and each data row.
QStringList warnings;

void collectWarnings(QtMsgType type, const QMessageLogContext &, const QString &text)
{
    // The two prefixes are repeated in oneKey_data(). If the logged wording changes, both places
    // must follow, or the lines are dropped here and the counts in oneKey() come out as 0. Other
    // messages are swallowed, not passed on.
    if (type == QtWarningMsg
        && (text.startsWith(QLatin1String("Unusable setting:"))
            || text.startsWith(QLatin1String("Relative folder setting:"))))
        warnings << text;
}

// Gives switches the same spelling as the tables below, so that they can be compared as text like
// the other fields.
QString flagText(bool value)
{
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

// Each key's field of the value, as text: lists as their length and their names.
QString fieldText(const AppSettings &s, const QString &key)
{
    using Field = std::function<QString(const AppSettings &)>;
    // Built on the first call and then shared. Each entry takes the settings as an argument, so
    // one table serves whatever value is passed in. Thresholds go through QString::number(), whose
    // six significant digits give "0.7" or "0.95" without the noise of binary rounding.
    static const QHash<QString, Field> fields{
        {"Save/OutputFolder", [](const AppSettings &v) { return v.save.outputFolder; }},
        {"Save/ImageFolder", [](const AppSettings &v) { return v.save.imageFolder; }},
        {"YOLO/detectionVideoFolder", [](const AppSettings &v) { return v.yolo.detectionVideoFolder; }},
        {"YOLO/detectionImageFolder", [](const AppSettings &v) { return v.yolo.detectionImageFolder; }},
        {"Save/ImageFormat", [](const AppSettings &v) { return v.save.imageFormat; }},
        {"Save/VideoFormat", [](const AppSettings &v) { return v.save.videoFormat; }},
        {"YOLO/detectionImageFormat", [](const AppSettings &v) { return v.yolo.detectionImageFormat; }},
        {"Process/VideoSrc", [](const AppSettings &v) { return v.process.videoSrc; }},
        {"Process/DelayMS", [](const AppSettings &v) { return QString::number(v.process.delayMs); }},
        {"Input/maxCamerasToCheck", [](const AppSettings &v) { return QString::number(v.input.maxCamerasToCheck); }},
        {"Process/AddDateTimeToFrame", [](const AppSettings &v) { return flagText(v.process.addDateTimeToFrame); }},
        {"Input/CurrentIPCameraUrl", [](const AppSettings &v) { return v.input.currentIPCameraUrl; }},
        {"Process/exitTimeOutSeconds",
         [](const AppSettings &v) { return QString::number(v.process.exitTimeOutSeconds); }},
        {"Process/recognitionThreshold",
         [](const AppSettings &v) { return QString::number(v.process.recognitionThreshold); }},
        {"Process/pendingMatchThreshold",
         [](const AppSettings &v) { return QString::number(v.process.pendingMatchThreshold); }},
        {"Process/enrolmentFrames", [](const AppSettings &v) { return QString::number(v.process.enrolmentFrames); }},
        {"Save/recordMaxFrames", [](const AppSettings &v) { return QString::number(v.save.recordMaxFrames); }},
        {"Process/useCuda", [](const AppSettings &v) { return flagText(v.process.useCuda); }},
        {"Process/recognizeFace", [](const AppSettings &v) { return flagText(v.process.recognizeFace); }},
        {"YOLO/enable", [](const AppSettings &v) { return flagText(v.yolo.enable); }},
        {"YOLO/recordOnDetection", [](const AppSettings &v) { return flagText(v.yolo.recordOnDetection); }},
        {"YOLO/selected_classes",
         [](const AppSettings &v) {
             // The length comes first so that an empty list, "0:", differs from a list with one
             // empty name, "1:". The stored text "person, car" gives "2:person|car".
             return QStringLiteral("%1:%2").arg(v.yolo.selectedClasses.size()).arg(v.yolo.selectedClasses.join('|'));
         }},
        {"YOLO/enableBeepOnDetection", [](const AppSettings &v) { return flagText(v.yolo.enableBeepOnDetection); }},
        {"YOLO/beepIntervalMs", [](const AppSettings &v) { return QString::number(v.yolo.beepIntervalMs); }},
        {"YOLO/drawYoloBBox", [](const AppSettings &v) { return flagText(v.yolo.drawYoloBBox); }},
        {"Process/drawFaceBBox", [](const AppSettings &v) { return flagText(v.process.drawFaceBBox); }},
        {"Process/liveAnalysis", [](const AppSettings &v) { return flagText(v.process.liveAnalysis); }},
        {"Process/fastFilePlayback", [](const AppSettings &v) { return flagText(v.process.fastFilePlayback); }},
        {"YOLO/enableSaveOnDetection", [](const AppSettings &v) { return flagText(v.yolo.enableSaveOnDetection); }},
        {"YOLO/postDetectionBufferFrames",
         [](const AppSettings &v) { return QString::number(v.yolo.postDetectionBufferFrames); }},
        {"YOLO/preDetectionSeconds", [](const AppSettings &v) { return QString::number(v.yolo.preDetectionSeconds); }},
        {"YOLO/fewerFiles", [](const AppSettings &v) { return flagText(v.yolo.fewerFiles); }},
        {"Save/keepDays", [](const AppSettings &v) { return QString::number(v.save.keepDays); }},
        {"MainWindow/isAlwaysOnTop", [](const AppSettings &v) { return flagText(v.window.isAlwaysOnTop); }},
        {"Database/url", [](const AppSettings &v) { return v.database.url; }},
    };
    const auto it = fields.constFind(key);
    // An unknown key yields a text that names it, not an empty one, which would match the empty
    // default of a key such as Database/url and let a forgotten entry pass.
    return it == fields.constEnd() ? QStringLiteral("<no field for %1>").arg(key) : (*it)(s);
}

// Every key with a value unlike its default, as config.ini holds it, and what it reads as.
// "<base>" is a scratch folder.
struct StoredKey
{
    // Section and name joined by a slash, the form QSettings uses and writeIni() splits again.
    const char *key;
    // The raw text after the equals sign, including any quotes the INI format needs to keep blanks
    // or commas.
    const char *stored;
    // The expected result in the form fieldText() gives, which can differ from the stored text.
    const char *read;
};
// Feeds the test with all keys in one file, the one with an empty file and the generated rows of
// oneKey_data(). A new key needs a row here, one in defaultOf() and one in fieldText().
const QList<StoredKey> &everyKey()
{
    // The values differ from those in defaultOf(), so a key the reader ignores shows up as a
    // mismatch. The camera URL is quoted because QSettings would otherwise strip its outer blanks
    // before the reader sees them; the unquoted comma in the class list makes QSettings return two
    // names.
    static const QList<StoredKey> keys{
        {"Save/OutputFolder", "<base>/out", "<base>/out"},
        {"Save/ImageFolder", "<base>/a/b/faces", "<base>/a/b/faces"},
        {"YOLO/detectionVideoFolder", "<base>/clips", "<base>/clips"},
        {"YOLO/detectionImageFolder", "<base>/shots", "<base>/shots"},
        {"Save/ImageFormat", ".png", ".png"},
        {"Save/VideoFormat", ".avi", ".avi"},
        {"YOLO/detectionImageFormat", ".bmp", ".bmp"},
        {"Process/VideoSrc", "CAP_FFMPEG", "CAP_FFMPEG"},
        {"Process/DelayMS", "40", "40"},
        {"Input/maxCamerasToCheck", "2", "2"},
        {"Process/AddDateTimeToFrame", "true", "true"},
        {"Input/CurrentIPCameraUrl", "\"  rtsp://127.0.0.1:8554/cam  \"", "rtsp://127.0.0.1:8554/cam"},
        {"Process/exitTimeOutSeconds", "30", "30"},
        {"Process/recognitionThreshold", "0.8", "0.8"},
        {"Process/pendingMatchThreshold", "0.9", "0.9"},
        {"Process/enrolmentFrames", "7", "7"},
        {"Save/recordMaxFrames", "500", "500"},
        {"Process/useCuda", "true", "true"},
        {"Process/recognizeFace", "true", "true"},
        {"YOLO/enable", "true", "true"},
        {"YOLO/recordOnDetection", "true", "true"},
        {"YOLO/selected_classes", "person, car", "2:person|car"},
        {"YOLO/enableBeepOnDetection", "true", "true"},
        {"YOLO/beepIntervalMs", "500", "500"},
        {"YOLO/drawYoloBBox", "false", "false"},
        {"Process/drawFaceBBox", "false", "false"},
        {"Process/liveAnalysis", "true", "true"},
        {"Process/fastFilePlayback", "true", "true"},
        {"YOLO/enableSaveOnDetection", "true", "true"},
        {"YOLO/postDetectionBufferFrames", "60", "60"},
        {"YOLO/preDetectionSeconds", "3", "3"},
        {"YOLO/fewerFiles", "true", "true"},
        {"Save/keepDays", "14", "14"},
        {"MainWindow/isAlwaysOnTop", "true", "true"},
        {"Database/url", "postgresql://lobby@db.example:5433/velmora?sslmode=require",
         "postgresql://lobby@db.example:5433/velmora?sslmode=require"},
    };
    return keys;
}

// What a config.ini without the key reads as. "<downloads>" and "<documents>" are the
// default folders handed to the reader.
const QHash<QString, QString> &defaultOf()
{
    // Kept as texts in the form of fieldText(), so one table serves both the empty file and the
    // check in oneKey() that the other fields are untouched. The folder marks are filled in by
    // expand(), because the scratch folder changes from test to test.
    static const QHash<QString, QString> defaults{
        {"Save/OutputFolder", "<downloads>"},
        {"Save/ImageFolder", "<documents>/faces"},
        {"YOLO/detectionVideoFolder", "<downloads>/detectionVideos"},
        {"YOLO/detectionImageFolder", "<downloads>/detectionImages"},
        {"Save/ImageFormat", ".jpg"},
        {"Save/VideoFormat", ".mp4"},
        {"YOLO/detectionImageFormat", ".jpg"},
        {"Process/VideoSrc", "mfvideosrc"},
        {"Process/DelayMS", "10"},
        {"Input/maxCamerasToCheck", "5"},
        {"Process/AddDateTimeToFrame", "false"},
        {"Input/CurrentIPCameraUrl", ""},
        {"Process/exitTimeOutSeconds", "10"},
        {"Process/recognitionThreshold", "0.7"},
        {"Process/pendingMatchThreshold", "0.95"},
        {"Process/enrolmentFrames", "5"},
        {"Save/recordMaxFrames", "20000"},
        {"Process/useCuda", "false"},
        {"Process/recognizeFace", "false"},
        {"YOLO/enable", "false"},
        {"YOLO/recordOnDetection", "false"},
        // An empty text converts to a list whose only name is empty: no class matches.
        {"YOLO/selected_classes", "1:"},
        {"YOLO/enableBeepOnDetection", "false"},
        {"YOLO/beepIntervalMs", "3000"},
        {"YOLO/drawYoloBBox", "true"},
        {"Process/drawFaceBBox", "true"},
        {"Process/liveAnalysis", "false"},
        {"Process/fastFilePlayback", "false"},
        {"YOLO/enableSaveOnDetection", "false"},
        {"YOLO/postDetectionBufferFrames", "30"},
        {"YOLO/preDetectionSeconds", "0"},
        {"YOLO/fewerFiles", "false"},
        {"Save/keepDays", "0"},
        {"MainWindow/isAlwaysOnTop", "false"},
        {"Database/url", ""},
    };
    return defaults;
}

// An INI file holding the values as typed, grouped by their sections. A new file each
// time: QSettings caches a file in the process by its size and time stamp.
QString writeIni(const QList<QPair<QString, QString>> &values)
{
    // Counted up before use, so the first file is config1.ini, the next config2.ini, and no name
    // comes twice in a run.
    static int serial = 0;
    const QString path =
        QDir(velmora::test::makeScratchDir("ini")).filePath(QStringLiteral("config%1.ini").arg(++serial));
    // Keys of one section need not stand together in the input: Process keys, for example, come
    // before and after an Input key. Collecting them first writes each section header once, with
    // its lines in the order given.
    QMap<QString, QStringList> sections;
    for (const auto &[key, text] : values) {
        // "Save/keepDays" with the text "14" has its slash at 4, which gives section "Save" and
        // line "keepDays=14". The key must contain a slash, and the text goes in as it is, so
        // quoting is up to the caller.
        const int slash = key.indexOf(QLatin1Char('/'));
        sections[key.left(slash)] << key.mid(slash + 1) + QLatin1Char('=') + text;
    }
    QByteArray content;
    // The two-argument arg() fills both places in one pass, so a percent sign in a stored text is
    // not taken for a place mark. Without values the loop does not run and the file is left empty.
    for (auto it = sections.cbegin(); it != sections.cend(); ++it)
        content += QStringLiteral("[%1]\n%2\n").arg(it.key(), it.value().join(QLatin1Char('\n'))).toUtf8();
    QFile file(path);
    // A failed open or a short write gives an empty path in place of a half-written file.
    if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size())
        return {};
    // The QFile is closed as the function returns, so the content is on disk before the caller
    // hands the path to QSettings.
    return path;
}
} // namespace

// Checks AppSettings::read() from typed text to finished value: writeIni() makes the file,
// QSettings parses it, a SettingsReader helps to convert it, and fieldText() turns the field back
// into text for comparison with the tables. The lines logged on the way are part of the expected
// result.
class TestAppSettings : public QObject
{
    Q_OBJECT

    QString base;
    // Both lie under base, so the default folders a read creates end up in scratch space and not
    // among the user's own.
    QString downloads;
    QString documents;
    // Passed to each read() in these tests; its paths are what "<downloads>" and "<documents>" in
    // defaultOf() expand to.
    AppSettings::DefaultFolders defaults;

    // Takes its text by value because replace() edits in place; a text without marks comes back
    // unchanged. "<downloads>/detectionVideos" becomes the Downloads folder under base followed by
    // "/detectionVideos".
    QString expand(QString text) const
    {
        return text.replace("<base>", base)
            .replace("<downloads>", downloads)
            .replace("<documents>", documents)
            .replace("<home>", QDir::homePath());
    }

private slots:
    void initTestCase()
    {
        // Comes first, before any test asks for the home folder or the standard locations.
        velmora::test::resetTestHome();
        // Stays installed for the whole run and takes the place of the handler Qt Test set up, so
        // Qt messages from the tested code do not appear in the test output.
        qInstallMessageHandler(collectWarnings);
    }

    // Qt Test calls this before each data row as well as before each plain test, so a row's count
    // of warnings starts at zero.
    void init()
    {
        warnings.clear();
        base = velmora::test::makeScratchDir("settings");
        // Not created: the reader creates what it falls back to.
        downloads = base + "/Downloads";
        documents = base + "/Documents";
        // The order of the arguments matters: faces go below the second folder, videos and
        // detection folders belong to the first.
        defaults = AppSettings::DefaultFolders::under(downloads, documents);
    }

    // What the window runs with before config.ini is first read; the first read compares
    // against these.
    void beforeTheFirstRead()
    {
        // Built without a read, and not equal to what an empty file gives: the video source is
        // dshowvideosrc here but mfvideosrc in defaultOf(), and the class list is empty here but
        // holds one empty name there. So even a first read of an empty file finds differences.
        const AppSettings s;
        QCOMPARE(s.process.videoSrc, QString("dshowvideosrc"));
        QCOMPARE(s.process.delayMs, 10);
        QCOMPARE(s.input.maxCamerasToCheck, 5);
        QCOMPARE(s.input.currentIPCameraUrl, QString());
        QCOMPARE(s.database.url, QString());
        // The suffix makes the expected number unsigned like the field, so QCOMPARE does not mix
        // signed and unsigned values.
        QCOMPARE(s.save.recordMaxFrames, 20000u);
        QVERIFY(!s.process.useCuda && !s.process.recognizeFace && !s.yolo.enable && !s.yolo.recordOnDetection);
        QVERIFY(s.yolo.drawYoloBBox && s.process.drawFaceBBox);
        QCOMPARE(s.yolo.beepIntervalMs, 3000);
        QCOMPARE(s.yolo.postDetectionBufferFrames, 30);
        QCOMPARE(s.tracking.ttlFrames, 10);
        QCOMPARE(s.tracking.iouThreshold, 0.5f);
        QVERIFY(s.yolo.selectedClasses.isEmpty());
    }

    void standardFolders()
    {
        // The expected paths are asked from QStandardPaths and not written out, so the test holds
        // wherever the platform puts these folders.
        const QString dl = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
        const QString doc = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
        const AppSettings::DefaultFolders folders = AppSettings::DefaultFolders::standard();
        QCOMPARE(folders.output, dl);
        QCOMPARE(folders.image, doc + "/faces");
        QCOMPARE(folders.detectionVideo, dl + "/detectionVideos");
        QCOMPARE(folders.detectionImage, dl + "/detectionImages");
    }

    // One file with every key: each lands in its own field.
    void everyKeyInOneFile()
    {
        // Several switches hold the same value, true, so two of them swapped would go unnoticed
        // here; oneKey() finds that, since it sets one key at a time.
        QList<QPair<QString, QString>> values;
        for (const StoredKey &row : everyKey())
            values.append({QString::fromLatin1(row.key), expand(QString::fromLatin1(row.stored))});
        // The object is const, so this compiles only while read() takes the settings for reading
        // and does not write to them.
        const QSettings settings(writeIni(values), QSettings::IniFormat);
        // Checks the file before the reader: a key listed twice, a line QSettings cannot parse or
        // an empty path from writeIni() changes the count.
        QCOMPARE(settings.allKeys().size(), everyKey().size());
        SettingsReader reader;
        const AppSettings s = AppSettings::read(settings, reader, defaults);
        for (const StoredKey &row : everyKey())
            QCOMPARE(fieldText(s, row.key), expand(QString::fromLatin1(row.read)));
        // Each stored value is usable, and that includes the URL whose blanks are trimmed:
        // trimming alone logs nothing.
        QCOMPARE(warnings, QStringList());
        // Nothing in the test creates these folders, so finding them shows that read() did. The
        // path ending in a/b/faces also needs its missing parents made.
        for (const QString &folder :
             {s.save.outputFolder, s.save.imageFolder, s.yolo.detectionVideoFolder, s.yolo.detectionImageFolder})
            QVERIFY2(QFileInfo(folder).isDir(), qPrintable(folder));
        // Not stored: fixed.
        QCOMPARE(s.tracking.ttlFrames, 10);
        QCOMPARE(s.tracking.iouThreshold, 0.5f);
    }

    // A file without any key: every default, nothing logged, the default folders made.
    void emptyFileGivesTheDefaults()
    {
        const QSettings settings(writeIni({}), QSettings::IniFormat);
        SettingsReader reader;
        const AppSettings s = AppSettings::read(settings, reader, defaults);
        // A key without a row in defaultOf() is compared with an empty text, because value()
        // returns that for an unknown key.
        for (const StoredKey &row : everyKey())
            QCOMPARE(fieldText(s, row.key), expand(defaultOf().value(row.key)));
        QCOMPARE(warnings, QStringList());
        for (const QString &folder :
             {downloads, documents + "/faces", downloads + "/detectionVideos", downloads + "/detectionImages"})
            QVERIFY2(QFileInfo(folder).isDir(), qPrintable(folder));
        // Keeps only the read right of other users and expects nothing to be left. A folder with
        // rights 0700 passes; with 0755 ReadOther remains and the check fails.
        QCOMPARE(QFileInfo(documents + "/faces").permissions() & QFile::ReadOther, QFile::Permissions());
    }

    // Gives each key a row without it and a row with its usual value, then adds edge cases by
    // hand. Those follow two rules: a number out of range moves to the nearest limit, and a text
    // that is no number gives the default. Both log one line.
    void oneKey_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("stored"); // as the INI file holds it; "<missing>": not there
        QTest::addColumn<QString>("read");
        QTest::addColumn<QString>("warning"); // the start of the one line logged; empty: none
        // Only the start of the line is compared; oneKey() also looks for the key in it, so the
        // rest of the wording is free to change.
        const QString unusable = "Unusable setting:";
        const QString relative = "Relative folder setting:";

        for (const StoredKey &row : everyKey()) {
            QTest::addRow("missing %s", row.key) << row.key << "<missing>" << defaultOf().value(row.key) << "";
            QTest::addRow("stored %s", row.key) << row.key << row.stored << row.read << "";
        }

        // Moves to the lower limit 0 and not to the default 10, which tells the two rules apart.
        QTest::newRow("delay negative") << "Process/DelayMS"
                                        << "-5"
                                        << "0" << unusable;
        QTest::newRow("delay not a number") << "Process/DelayMS"
                                            << "fast"
                                            << "10" << unusable;
        // Twenty nines do not fit in 64 bits, so a plain conversion fails just as it does for
        // letters. The row asks for the upper limit 10000 all the same, and not for the default
        // 10.
        QTest::newRow("delay beyond 64 bits") << "Process/DelayMS"
                                              << "99999999999999999999"
                                              << "10000" << unusable;
        QTest::newRow("cameras too many") << "Input/maxCamerasToCheck"
                                          << "99"
                                          << "20" << unusable;
        // Zero lies within the range here, so it is kept and nothing is logged.
        QTest::newRow("cameras none") << "Input/maxCamerasToCheck"
                                      << "0"
                                      << "0"
                                      << "";
        QTest::newRow("exit time-out zero") << "Process/exitTimeOutSeconds"
                                            << "0"
                                            << "1" << unusable;
        // The quotes keep the text in one piece, since QSettings would split it at a bare comma.
        // "0,8" is then no number, so the default 0.7 applies, not 0 and not 0.8.
        QTest::newRow("threshold with a comma") << "Process/recognitionThreshold"
                                                << "\"0,8\""
                                                << "0.7" << unusable;
        QTest::newRow("threshold too high") << "Process/recognitionThreshold"
                                            << "1.5"
                                            << "0.99" << unusable;
        QTest::newRow("pending threshold too low") << "Process/pendingMatchThreshold"
                                                   << "0.1"
                                                   << "0.3" << unusable;
        QTest::newRow("enrolment frames garbage") << "Process/enrolmentFrames"
                                                  << "abc"
                                                  << "5" << unusable;
        // Must not turn into 0, the usual result of a failed conversion, because the next row
        // shows that 0 is a valid limit of its own.
        QTest::newRow("frame limit letters") << "Save/recordMaxFrames"
                                             << "abc"
                                             << "20000" << unusable;
        QTest::newRow("frame limit zero") << "Save/recordMaxFrames"
                                          << "0"
                                          << "0"
                                          << "";
        // The limit is 4294967295, the largest 32-bit unsigned number. Cutting 5000000000 down to
        // 32 bits would give 705032704, a believable but wrong value.
        QTest::newRow("frame limit beyond unsigned") << "Save/recordMaxFrames"
                                                     << "5000000000"
                                                     << "4294967295" << unusable;
        QTest::newRow("beep interval too short") << "YOLO/beepIntervalMs"
                                                 << "10"
                                                 << "100" << unusable;
        QTest::newRow("buffer frames zero") << "YOLO/postDetectionBufferFrames"
                                            << "0"
                                            << "1" << unusable;
        QTest::newRow("seconds before too many") << "YOLO/preDetectionSeconds"
                                                 << "99"
                                                 << "30" << unusable;
        // Limit and default are both 0 here, so this row proves the warning more than the rule;
        // the next one, with 3650, shows that the limit is used.
        QTest::newRow("keep days negative") << "Save/keepDays"
                                            << "-1"
                                            << "0" << unusable;
        QTest::newRow("keep days too many") << "Save/keepDays"
                                            << "99999"
                                            << "3650" << unusable;

        // A relative folder is taken from the home folder, whatever the working directory is. The
        // value stays in use, which is why the line logged differs from the one for unusable
        // settings.
        QTest::newRow("relative output folder") << "Save/OutputFolder"
                                                << "Videos/out"
                                                << "<home>/Videos/out" << relative;
        QTest::newRow("relative face folder") << "Save/ImageFolder"
                                              << "myfaces"
                                              << "<home>/myfaces" << relative;
        // The tilde stands for the home folder and does not become a folder of that name, but the
        // setting still counts as relative and is logged.
        QTest::newRow("face folder under home sign") << "Save/ImageFolder"
                                                     << "~/pics/faces"
                                                     << "<home>/pics/faces" << relative;
        // A key that is present but empty is reported, while a missing key gives the same default
        // in silence.
        QTest::newRow("empty clip folder") << "YOLO/detectionVideoFolder"
                                           << ""
                                           << "<downloads>/detectionVideos" << unusable;
        // oneKey() creates a-file as a plain file, so no folder can be made at that path and the
        // default takes over.
        QTest::newRow("snapshot folder is a file") << "YOLO/detectionImageFolder"
                                                   << "<base>/a-file"
                                                   << "<downloads>/detectionImages" << unusable;

        // Without the quotes QSettings would drop the outer blanks itself, and the reader's own
        // trimming would go untested.
        QTest::newRow("url with blanks") << "Input/CurrentIPCameraUrl"
                                         << "\" rtsp://cam/a \""
                                         << "rtsp://cam/a"
                                         << "";
        QTest::newRow("url blanks only") << "Input/CurrentIPCameraUrl"
                                         << "\"   \""
                                         << ""
                                         << "";
        QTest::newRow("database url with blanks") << "Database/url"
                                                  << "\"  postgresql://lobby@db/velmora  \""
                                                  << "postgresql://lobby@db/velmora"
                                                  << "";
        QTest::newRow("database url blanks only") << "Database/url"
                                                  << "\"   \""
                                                  << ""
                                                  << "";
        // Without a comma QSettings returns a single text and not a list; it must still become a
        // list with one name.
        QTest::newRow("one class") << "YOLO/selected_classes"
                                   << "person"
                                   << "1:person"
                                   << "";
        QTest::newRow("boolean as a number") << "YOLO/enable"
                                             << "1"
                                             << "true"
                                             << "";
    }

    // Each key alone in the file, read twice by one reader as two refreshes do: the
    // value, and the one line for an unusable value the first time only.
    void oneKey()
    {
        QFETCH(QString, key);
        QFETCH(QString, stored);
        QFETCH(QString, read);
        QFETCH(QString, warning);
        {
            // The inner block closes the file before the read. It is made for each row, though
            // only the row with a snapshot folder that is a file refers to it.
            QFile file(base + "/a-file");
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("x");
        }
        // The working directory is not the home folder, so a folder made there would show.
        const QString work = velmora::test::makeScratchDir("work");
        const QString previous = QDir::currentPath();
        QVERIFY(QDir::setCurrent(work));
        // QVERIFY and QCOMPARE leave the function when they fail, so the guard is what brings the
        // working directory back for the rows that follow.
        const auto restore = qScopeGuard([&] { QDir::setCurrent(previous); });

        QList<QPair<QString, QString>> values;
        // An empty stored text still writes a line with nothing after the equals sign; only
        // "<missing>" leaves the key out.
        if (stored != QLatin1String("<missing>"))
            values.append({key, expand(stored)});
        const QSettings settings(writeIni(values), QSettings::IniFormat);
        // A new reader for each row, because it remembers what it has reported; one shared between
        // rows could keep a later row's warning back.
        SettingsReader reader;
        const AppSettings first = AppSettings::read(settings, reader, defaults);
        QCOMPARE(fieldText(first, key), expand(read));
        // The key reaches no other field.
        for (auto it = defaultOf().cbegin(); it != defaultOf().cend(); ++it) {
            // The row's own key was compared above with its expected value; the others must still
            // show their defaults although the file held an unusable value.
            if (it.key() != key)
                QCOMPARE(fieldText(first, it.key()), expand(it.value()));
        }
        QCOMPARE(warnings.size(), warning.isEmpty() ? 0 : 1);
        if (!warning.isEmpty())
            QVERIFY2(warnings.first().startsWith(warning) && warnings.first().contains(key),
                     qPrintable(warnings.first()));

        // Uses the same reader and does not clear the list, so a count that stays at 1 means the
        // second read logged nothing. The value must come out the same again, not only on the read
        // that reports it.
        const AppSettings again = AppSettings::read(settings, reader, defaults);
        QCOMPARE(fieldText(again, key), expand(read));
        QCOMPARE(warnings.size(), warning.isEmpty() ? 0 : 1);
        // A folder such as "Videos/out" made relative to the working directory would leave
        // "Videos" here. The filter drops the two dot entries, which each directory lists.
        QCOMPARE(QDir(work).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());
    }
};

// Runs on a QCoreApplication, so the tests need no display; a settings class that came to depend
// on widgets would not work here.
QTEST_GUILESS_MAIN(TestAppSettings)
#include "tst_appsettings.moc"
