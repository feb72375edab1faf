// The named cameras' list and files, on real INI files in a folder of the test's own.
#include <QtTest>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>
#include <QSettings>
#include <QTemporaryDir>

#include "settings/appsettings.h"
#include "settings/cameraconfig.h"
#include "settings/configstore.h"
#include "settings/settingsreader.h"

using velmora::AppSettings;
using velmora::CameraConfig;
using velmora::SettingsReader;

namespace {

// Filled by collectWarnings() and emptied by init(), so a test that counts entries sees only those
// from its own run.
QStringList warnings;

// Stands in for Qt's message handler for the whole run. It keeps only warnings with this prefix
// and forwards nothing, so other Qt messages raised while it is installed are not printed.
void collectWarnings(QtMsgType type, const QMessageLogContext &, const QString &text)
{
    if (type == QtWarningMsg && text.startsWith(QLatin1String("Unusable setting:")))
        warnings << text;
}

// Every field of the value, one line each, so two values can be told apart.
QStringList describe(const AppSettings &s)
{
    // Spells a bool out as text, so a failed comparison of two descriptions reads plainly.
    const auto flag = [](bool value) { return value ? QStringLiteral("true") : QStringLiteral("false"); };
    // Each line carries its field's label, so equal values in two fields still give different
    // lines; keysAgreeWithFields() counts changed lines and depends on that. The class list adds
    // its size after the join because the join alone is ambiguous: one class "a|b" gives "a|b:1",
    // while "a" and "b" give "a|b:2". A field missing here would go unnoticed by the tests that
    // compare descriptions.
    return {
        "outputFolder=" + s.save.outputFolder,
        "imageFolder=" + s.save.imageFolder,
        "imageFormat=" + s.save.imageFormat,
        "videoFormat=" + s.save.videoFormat,
        "recordMaxFrames=" + QString::number(s.save.recordMaxFrames),
        "keepDays=" + QString::number(s.save.keepDays),
        "videoSrc=" + s.process.videoSrc,
        "delayMs=" + QString::number(s.process.delayMs),
        "addDateTimeToFrame=" + flag(s.process.addDateTimeToFrame),
        "exitTimeOutSeconds=" + QString::number(s.process.exitTimeOutSeconds),
        "recognitionThreshold=" + QString::number(s.process.recognitionThreshold),
        "pendingMatchThreshold=" + QString::number(s.process.pendingMatchThreshold),
        "enrolmentFrames=" + QString::number(s.process.enrolmentFrames),
        "useCuda=" + flag(s.process.useCuda),
        "recognizeFace=" + flag(s.process.recognizeFace),
        "drawFaceBBox=" + flag(s.process.drawFaceBBox),
        "liveAnalysis=" + flag(s.process.liveAnalysis),
        "fastFilePlayback=" + flag(s.process.fastFilePlayback),
        "maxCamerasToCheck=" + QString::number(s.input.maxCamerasToCheck),
        "currentIPCameraUrl=" + s.input.currentIPCameraUrl,
        "yolo.enable=" + flag(s.yolo.enable),
        "detectionVideoFolder=" + s.yolo.detectionVideoFolder,
        "detectionImageFolder=" + s.yolo.detectionImageFolder,
        "detectionImageFormat=" + s.yolo.detectionImageFormat,
        "recordOnDetection=" + flag(s.yolo.recordOnDetection),
        "selectedClasses=" + s.yolo.selectedClasses.join('|') + ":" + QString::number(s.yolo.selectedClasses.size()),
        "enableBeepOnDetection=" + flag(s.yolo.enableBeepOnDetection),
        "beepIntervalMs=" + QString::number(s.yolo.beepIntervalMs),
        "drawYoloBBox=" + flag(s.yolo.drawYoloBBox),
        "enableSaveOnDetection=" + flag(s.yolo.enableSaveOnDetection),
        "postDetectionBufferFrames=" + QString::number(s.yolo.postDetectionBufferFrames),
        "fewerFiles=" + flag(s.yolo.fewerFiles),
        "preDetectionSeconds=" + QString::number(s.yolo.preDetectionSeconds),
        "ttlFrames=" + QString::number(s.tracking.ttlFrames),
        "iouThreshold=" + QString::number(s.tracking.iouThreshold),
        "isAlwaysOnTop=" + flag(s.window.isAlwaysOnTop),
        "databaseUrl=" + s.database.url,
    };
}

// Every key AppSettings reads, with a value unlike its default ("<base>": a scratch folder).
const QList<QPair<QString, QVariant>> &everyReadKey()
{
    // Rows hold plain values of the type to be stored, and paths keep the "<base>" placeholder
    // until expanded() fills it in. Each value has to change exactly one line of describe(),
    // otherwise the count in keysAgreeWithFields() is off. A value equal to its default would hide
    // whether the key was read at all, which is why the two draw flags are false here.
    static const QList<QPair<QString, QVariant>> keys{
        {"Save/OutputFolder", "<base>/out"},
        {"Save/ImageFolder", "<base>/faces"},
        {"YOLO/detectionVideoFolder", "<base>/clips"},
        {"YOLO/detectionImageFolder", "<base>/shots"},
        {"Save/ImageFormat", ".png"},
        {"Save/VideoFormat", ".avi"},
        {"YOLO/detectionImageFormat", ".bmp"},
        {"Process/VideoSrc", "CAP_FFMPEG"},
        {"Process/DelayMS", 40},
        {"Input/maxCamerasToCheck", 2},
        {"Process/AddDateTimeToFrame", true},
        {"Input/CurrentIPCameraUrl", "rtsp://127.0.0.1:8554/cam"},
        {"Process/exitTimeOutSeconds", 30},
        {"Process/recognitionThreshold", 0.8},
        {"Process/pendingMatchThreshold", 0.9},
        {"Process/enrolmentFrames", 7},
        {"Save/recordMaxFrames", "500"},
        {"Process/useCuda", true},
        {"Process/recognizeFace", true},
        {"YOLO/enable", true},
        {"YOLO/recordOnDetection", true},
        {"YOLO/selected_classes", QStringList{"person", "car"}},
        {"YOLO/enableBeepOnDetection", true},
        {"YOLO/beepIntervalMs", 500},
        {"YOLO/drawYoloBBox", false},
        {"Process/drawFaceBBox", false},
        {"Process/liveAnalysis", true},
        {"Process/fastFilePlayback", true},
        {"YOLO/enableSaveOnDetection", true},
        {"YOLO/postDetectionBufferFrames", 60},
        {"YOLO/preDetectionSeconds", 3},
        {"YOLO/fewerFiles", true},
        {"Save/keepDays", 14},
        {"MainWindow/isAlwaysOnTop", true},
        {"Database/url", "postgresql://lobby@db.example/velmora"},
    };
    return keys;
}

// The camera keys the window reads without AppSettings.
const QStringList kKeysOutsideAppSettings{"Input/IPCameraUrls", "Camera/source", "Camera/running"};

// Adds to what the settings already hold and clears nothing; callers that want a file with just
// these values clear it first.
void writeValues(QSettings &settings, const QVariantMap &values)
{
    for (auto it = values.cbegin(); it != values.cend(); ++it)
        settings.setValue(it.key(), it.value());
    // Writes the changes out at once, so code that opens the same path afterwards finds them even
    // while this object is still alive.
    settings.sync();
}

// Replaces the whole of config.ini: keys from an earlier call that are absent from the map are
// gone afterwards. An empty map therefore empties the file.
void writeConfig(const QVariantMap &values)
{
    auto config = velmora::openSettings();
    config->clear();
    writeValues(*config, values);
}

// Writes a camera's file directly, without add(): the name is not entered in Cameras/names and no
// values are seeded from config.ini. Tests use it to set up exact file contents, including ones
// add() would not produce. Earlier contents are cleared first.
void writeCamera(const QString &name, const QVariantMap &values)
{
    QSettings camera(CameraConfig::filePath(name), QSettings::IniFormat);
    camera.clear();
    writeValues(camera, values);
}

// Takes a snapshot of one INI file as a sorted map with full "Group/key" names. Later writes do
// not alter the map, so it can be compared with a second snapshot. Callers that check single
// values convert them first, because an INI file stores numbers and flags as text.
QVariantMap fileValues(const QString &path)
{
    const QSettings settings(path, QSettings::IniFormat);
    QVariantMap values;
    for (const QString &key : settings.allKeys())
        values.insert(key, settings.value(key));
    return values;
}

// The six bits that must be off in a private file. Masking a file's permissions with them leaves
// nothing for mode 0600, while 0644 would leave ReadGroup and ReadOther and fail the comparison.
QFileDevice::Permissions othersAndGroup()
{
    return QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther
           | QFileDevice::WriteOther | QFileDevice::ExeOther;
}

} // namespace

// Runs CameraConfig against real files below a temporary home folder that lasts for the whole run.
// initTestCase() redirects the configuration there once, and init() then empties it before each
// test function and each data row, so no test depends on what another one stored.
class TestCameraConfig : public QObject
{
    Q_OBJECT

    QTemporaryDir home;
    // Set by init() to a folder named after the running test function, so it has no useful value
    // before then. The rows of a data-driven test share one folder.
    QString base;
    AppSettings::DefaultFolders defaults;

    // Turns "<base>/out" into a path in the current test's folder; text without the placeholder
    // comes back as it was.
    QString expand(QVariant value) const { return value.toString().replace("<base>", base); }
    QVariant expanded(const QVariant &value) const
    {
        // Only strings are rewritten. Numbers, flags and string lists pass through with their own
        // type, so 40 is still stored as a number and a class list stays a list.
        return value.typeId() == QMetaType::QString ? QVariant(expand(value)) : value;
    }

private slots:
    // The order matters: the environment and application name have to be in place before the first
    // lookup of the configuration folder, and the check of that folder has to come before init()
    // starts to clear and delete. When a check here fails, Qt Test runs none of the test
    // functions.
    void initTestCase()
    {
        QVERIFY(home.isValid());
        // Both variables point into the temporary folder, so a lookup through XDG_CONFIG_HOME and
        // one that falls back to HOME stay inside it.
        qputenv("HOME", home.path().toUtf8());
        qputenv("XDG_CONFIG_HOME", (home.path() + "/.config").toUtf8());
        QCoreApplication::setApplicationName("Velmora Video Analyzer");
        // Guards the user's own settings: init() empties config.ini and deletes the cameras
        // folder, which must not happen outside the temporary home.
        QVERIFY(velmora::configDirectory().startsWith(home.path()));
        qInstallMessageHandler(collectWarnings);
    }

    // Qt Test calls this before every test function and again before every data row, but after the
    // matching _data() function has run.
    void init()
    {
        warnings.clear();
        writeConfig({});
        // Also succeeds when the folder does not exist, as QDir reports a missing folder as
        // removed.
        QVERIFY(QDir(CameraConfig::folder()).removeRecursively());
        base = home.path() + "/" + QTest::currentTestFunction();
        // Returns true for a folder that is already there, which is the case from the second data
        // row of a function on.
        QVERIFY(QDir().mkpath(base));
        // Default folders below base keep the results of read() independent of the machine's real
        // download and document folders.
        defaults = AppSettings::DefaultFolders::under(base + "/Downloads", base + "/Documents");
    }

    // An empty problem means the name is accepted; otherwise the text must match exactly, quotes
    // and full stop included.
    void nameRules_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QStringList>("existing");
        QTest::addColumn<QString>("problem");
        const QStringList door{"Door"};
        QTest::newRow("plain") << "Yard" << door << "";
        QTest::newRow("empty") << "" << door << "A camera needs a name.";
        QTest::newRow("spaces only") << "   " << door << "A camera needs a name.";
        // The name is reserved in any case and with surrounding blanks, as the two rows after this
        // one show.
        QTest::newRow("main lower case") << "main" << door << "\"Main\" is the main window's name.";
        QTest::newRow("MAIN upper case") << "MAIN" << door << "\"Main\" is the main window's name.";
        QTest::newRow("main with blanks") << " Main " << door << "\"Main\" is the main window's name.";
        // The message quotes the stored spelling "Door", not the "dOOR" that was typed.
        QTest::newRow("duplicate in another case") << "dOOR" << door << "A camera named \"Door\" exists already.";
        // The trailing tab is trimmed away before the control characters are looked for, so this
        // is a duplicate and not a bad character. A tab between letters, as in "Door\tWest", stays
        // and is refused.
        QTest::newRow("duplicate with blanks") << "  Door\t" << door << "A camera named \"Door\" exists already.";
        // The limit is inclusive: 64 passes here and 65 is refused in the next row.
        QTest::newRow("64 characters") << QString(64, 'x') << door << "";
        QTest::newRow("65 characters") << QString(65, 'x') << door << "A camera name has at most 64 characters.";
        // U+1F4F7 takes two UTF-16 units, so this QString has a size() of 128 but only 64
        // characters. A check on size() would refuse it.
        QTest::newRow("64 characters beyond the basic plane")
            << QString::fromUcs4(QList<char32_t>(64, U'\U0001F4F7').constData(), 64) << door << "";
        QTest::newRow("tab inside") << "Door\tWest" << QStringList()
                                    << "A camera name cannot hold tabs, line breaks or other control characters.";
        QTest::newRow("line break inside")
            << "Door\nWest" << QStringList()
            << "A camera name cannot hold tabs, line breaks or other control characters.";
        QTest::newRow("escape character") << QString("Door") + QChar(0x1b) << QStringList()
                                          << "A camera name cannot hold tabs, line breaks or other control characters.";
        // Path characters are fine in a name, because the name does not become the file name as it
        // stands; fileNamesStayInTheFolder() covers that side.
        QTest::newRow("dot dot slash") << "../x" << door << "";
        QTest::newRow("slash") << "a/b" << door << "";
        QTest::newRow("non-ASCII") << "Eingang Süd" << door << "";
        // The comparison has to fold case beyond ASCII, since Ü and ü are different code points.
        QTest::newRow("non-ASCII duplicate in another case")
            << "EINGANG SÜD" << QStringList{"Eingang Süd"} << "A camera named \"Eingang Süd\" exists already.";
    }

    void nameRules()
    {
        QFETCH(QString, name);
        QFETCH(QStringList, existing);
        QFETCH(QString, problem);
        QCOMPARE(CameraConfig::nameProblem(name, existing), problem);

        // add() keeps to the same rules and stores the name trimmed.
        auto config = velmora::openSettings();
        // Puts the list in place without making files for its cameras, so any camera file found
        // below must come from add().
        config->setValue("Cameras/names", existing);
        QCOMPARE(CameraConfig::add(*config, name), problem);
        // An accepted name goes to the end of the list; a refused one leaves the list as it was.
        const QStringList expected = problem.isEmpty() ? existing + QStringList{name.trimmed()} : existing;
        QCOMPARE(CameraConfig::names(*config), expected);
        // A blank name is skipped because its path is config.ini, which says nothing about add().
        // For the others the file must exist exactly when the name was accepted, so a refused
        // "dOOR" leaves no file behind.
        if (!name.trimmed().isEmpty())
            QCOMPARE(QFileInfo::exists(CameraConfig::filePath(name)), problem.isEmpty());
    }

    // A hand-edited list: the names that break a rule are left out, the rest keep their order.
    void namesFromTheFile()
    {
        auto config = velmora::openSettings();
        // Seven entries shrink to three: "main" is reserved, the empty one has no name, "yard"
        // repeats "Yard" and the first spelling wins, and 65 characters are one too many. " Door "
        // is kept, but trimmed.
        config->setValue("Cameras/names", QStringList{"Yard", "main", "", "yard", " Door ", "a, b", QString(65, 'x')});
        QCOMPARE(CameraConfig::names(*config), (QStringList{"Yard", "Door", "a, b"}));

        // A name with a comma survives the list's way through the file.
        QVERIFY(CameraConfig::remove(*config, "YARD"));
        QCOMPARE(CameraConfig::add(*config, "c, d"), QString());
        // Reads through a second QSettings object on the same path. A comma separates the elements
        // of an INI list, so "a, b" comes back as one name only if it was quoted on the way out.
        QCOMPARE(CameraConfig::names(QSettings(velmora::settingsFilePath(), QSettings::IniFormat)),
                 (QStringList{"Door", "a, b", "c, d"}));
        // Removing a name that is not listed reports false; "Yard" already went under the spelling
        // "YARD".
        QVERIFY(!CameraConfig::remove(*config, "Yard"));
        QVERIFY(!CameraConfig::remove(*config, ""));
    }

    void addAndRemove()
    {
        auto config = velmora::openSettings();
        QCOMPARE(CameraConfig::add(*config, "Door"), QString());
        QCOMPARE(CameraConfig::add(*config, "Yard"), QString());
        const QString doorFile = CameraConfig::filePath("Door");
        QVERIFY(QFileInfo(doorFile).isFile());
        CameraConfig::dialogFile("Door");
        // Two camera files plus the two scratch files that dialogFile() made for Door.
        QCOMPARE(QDir(CameraConfig::folder()).entryList(QDir::Files).size(), 4);

        // Matched without regard to case; its file and scratch files go with it.
        QVERIFY(CameraConfig::remove(*config, "door"));
        QCOMPARE(CameraConfig::names(*config), QStringList{"Yard"});
        // Comparing the whole listing catches a leftover scratch file as well as a leftover camera
        // file.
        QCOMPARE(QDir(CameraConfig::folder()).entryList(QDir::Files),
                 QStringList{QFileInfo(CameraConfig::filePath("Yard")).fileName()});
        QVERIFY(CameraConfig::remove(*config, "Yard"));
        // Removing the last camera drops the key itself instead of storing an empty list.
        QVERIFY(!config->contains("Cameras/names"));
    }

    // Names that look like paths, devices or each other in another case: each file is a
    // file of its own directly in the cameras folder, created private.
    void fileNamesStayInTheFolder()
    {
        // "Door" and "door" need separate files even where the file system ignores case. The two
        // long names differ only in their 64th character, so a file name built from a shortened
        // prefix would collide.
        const QStringList tricky{
            "../x",
            "..",
            ".",
            "a/b",
            "a\\b",
            "/etc/passwd",
            "C:\\x",
            "CON",
            "nul.txt",
            "Door",
            "door",
            "Eingang Süd",
            "x.ini",
            "x.edit",
            "%2e%2e",
            "a b",
            "a_b",
            QString(64, QChar(0x4e2d)),
            QString(63, QChar(0x4e2d)) + QChar(0x4e2e),
            QString::fromUcs4(QList<char32_t>(64, U'\U0001F4F7').constData(), 64),
        };
        // Canonical paths resolve symbolic links, so a temporary folder reached through a link
        // still compares equal. The result is empty for a missing folder, and the next check then
        // fails instead of letting two empty paths match in the loop.
        const QString folder = QFileInfo(CameraConfig::folder()).canonicalFilePath();
        QVERIFY(folder.startsWith(QFileInfo(velmora::configDirectory()).canonicalFilePath() + "/"));
        // Two shapes are allowed: 2 to 200 lower-case hex digits, or "h" and exactly 64 of them.
        // With no capitals, dots or separators in the stem, it cannot be a relative path, a device
        // name such as CON or a twin in another case.
        const QRegularExpression stem("^(?:[0-9a-f]{2,200}|h[0-9a-f]{64})\\.ini$");
        QSet<QString> seen;
        for (const QString &name : tricky) {
            const QFileInfo file(CameraConfig::filePath(name));
            QVERIFY2(QFileInfo(file.absolutePath()).canonicalFilePath() == folder, qPrintable(name));
            QVERIFY2(stem.match(file.fileName()).hasMatch(), qPrintable(file.fileName()));
            // Leaves room for a scratch suffix within the usual limit of 255 for a file name. The
            // longest stem gives 200 + 4 for ".ini" + 6 for ".shown" = 210.
            QVERIFY2(file.fileName().size() + QString(".shown").size() <= 255, qPrintable(name));
            QVERIFY2(!seen.contains(file.fileName()), qPrintable(name));
            seen.insert(file.fileName());
            // Surrounding blanks do not change the path, in line with add() storing the trimmed
            // name.
            QCOMPARE(CameraConfig::filePath(" " + name + " "), file.filePath());
        }

        auto config = velmora::openSettings();
        for (const QString &name : {"../x", "a/b", "Eingang Süd"})
            QCOMPARE(CameraConfig::add(*config, name), QString());
        // Directories are listed too, so a subfolder "a" made from "a/b" would show up in the
        // count.
        QCOMPARE(QDir(CameraConfig::folder()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).size(), 3);
        // Looks one level up, where "../x" would have landed had it been used as a path.
        QCOMPARE(QDir(velmora::configDirectory()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
                 (QStringList{"cameras", "config.ini"}));
#ifdef Q_OS_UNIX
        QCOMPARE(QFileInfo(CameraConfig::folder()).permissions() & othersAndGroup(), QFileDevice::Permissions());
        QCOMPARE(QFileInfo(CameraConfig::filePath("a/b")).permissions() & othersAndGroup(), QFileDevice::Permissions());
#endif
        // The empty name stands for the main window, whose file is config.ini.
        QCOMPARE(CameraConfig::filePath(""), velmora::settingsFilePath());
    }

    // A new camera starts with the main window's values of the camera keys, and only those.
    void addSeedsFromConfig()
    {
        // Fills config.ini with a value for every key of the table, so a shared key wrongly copied
        // to the camera would be noticed.
        QVariantMap config;
        for (const auto &[key, value] : everyReadKey())
            config.insert(key, expanded(value));
        // A camera key that everyReadKey() does not list, because the window reads it itself.
        config.insert("Input/IPCameraUrls", QStringList{"rtsp://a/1", "rtsp://b/2"});
        writeConfig(config);

        // An earlier camera of the same name left its file behind.
        writeCamera("Door", {{"Save/keepDays", 99}, {"Camera/running", true}});
        auto settings = velmora::openSettings();
        QCOMPARE(CameraConfig::add(*settings, "Door"), QString());

        // The expected values are read back from config.ini instead of taken from the map above,
        // so both sides of the comparison have been through QSettings.
        const QVariantMap stored = fileValues(velmora::settingsFilePath());
        QVariantMap expected;
        for (const QString &key : CameraConfig::cameraKeys()) {
            if (stored.contains(key))
                expected.insert(key, stored.value(key));
        }
        // Only Camera/source and Camera/running may be missing from config.ini. A new camera key
        // without a row in everyReadKey() makes this fail, so the seeding check below cannot
        // silently skip it.
        QCOMPARE(expected.size(), CameraConfig::cameraKeys().size() - 2); // all but Camera/*
        // Compares complete maps: the old file's Save/keepDays of 99 or its Camera/running would
        // appear as an extra key.
        QCOMPARE(fileValues(CameraConfig::filePath("Door")), expected);
#ifdef Q_OS_UNIX
        QCOMPARE(QFileInfo(CameraConfig::filePath("Door")).permissions() & othersAndGroup(),
                 QFileDevice::Permissions());
#endif

        // Seeded, the camera runs as the main window does.
        SettingsReader reader;
        QCOMPARE(describe(CameraConfig::read("Door", reader, defaults)),
                 describe(CameraConfig::read("", reader, defaults)));
    }

    // A camera with classes, source and recording of its own; the shared keys come from
    // config.ini even where the camera's file still holds an old value.
    void readOverlaysTheCamerasKeys()
    {
        writeConfig({{"YOLO/selected_classes", QStringList{"person"}},
                     {"Process/VideoSrc", "mfvideosrc"},
                     {"Input/CurrentIPCameraUrl", "rtsp://main/stream"},
                     {"Save/VideoFormat", ".mp4"},
                     {"YOLO/enable", true},
                     {"Process/recognitionThreshold", 0.8},
                     {"Process/DelayMS", 25}});
        // The first four keys belong to the camera. The last three are shared, and their values
        // differ from config.ini's so that a leak into the result shows.
        writeCamera("Yard", {{"YOLO/selected_classes", QStringList{"car", "dog"}},
                             {"Process/VideoSrc", "CAP_FFMPEG"},
                             {"Input/CurrentIPCameraUrl", "rtsp://yard/stream"},
                             {"Save/VideoFormat", ".avi"},
                             {"YOLO/enable", false},
                             {"Process/recognitionThreshold", 0.5},
                             {"Process/DelayMS", 500}});
        SettingsReader reader;
        const AppSettings yard = CameraConfig::read("Yard", reader, defaults);
        QCOMPARE(yard.yolo.selectedClasses, (QStringList{"car", "dog"}));
        QCOMPARE(yard.process.videoSrc, QString("CAP_FFMPEG"));
        QCOMPARE(yard.input.currentIPCameraUrl, QString("rtsp://yard/stream"));
        QCOMPARE(yard.save.videoFormat, QString(".avi"));
        QCOMPARE(yard.yolo.enable, true);
        // The 0.8 is config.ini's; the camera's file says 0.5. The literal is a float because
        // QCOMPARE wants both sides to have the field's type.
        QCOMPARE(yard.process.recognitionThreshold, 0.8f);
        QCOMPARE(yard.process.delayMs, 25);

        // Read after Yard with the same reader, to show that one camera's values do not stick to
        // the next read.
        const AppSettings main = CameraConfig::read("", reader, defaults);
        QCOMPARE(main.yolo.selectedClasses, QStringList{"person"});
        QCOMPARE(main.process.videoSrc, QString("mfvideosrc"));
        QCOMPARE(main.save.videoFormat, QString(".mp4"));

        // A camera key its file lacks has its default, not the main window's value.
        writeCamera("Gate", {{"Save/VideoFormat", ".avi"}});
        const AppSettings gate = CameraConfig::read("Gate", reader, defaults);
        // config.ini's Process/VideoSrc equals the default here, so it is the stream URL and the
        // class list below that tell a default from the main window's value.
        QCOMPARE(gate.process.videoSrc, QString("mfvideosrc"));
        QCOMPARE(gate.input.currentIPCameraUrl, QString());
        QCOMPARE(gate.yolo.selectedClasses, QStringList{""});
        QCOMPARE(gate.yolo.enable, true);
    }

    // Every window stores its faces in the same place: a camera window runs with
    // config.ini's database URL, whatever its own file says, and its dialog saves the URL
    // into config.ini.
    void databaseUrlIsTheProgramsForEveryCamera()
    {
        QVERIFY(!CameraConfig::cameraKeys().contains("Database/url"));
        const QString shared = "postgresql://lobby@db.example:5433/velmora?sslmode=require";
        // The blanks around the URL are stored on purpose: read() has to return it trimmed.
        writeConfig({{"Database/url", "  " + shared + " "}, {"Cameras/names", QStringList{"Yard"}}});
        writeCamera("Yard", {{"Database/url", "postgresql://yard@elsewhere/other"}, {"Save/VideoFormat", ".avi"}});
        SettingsReader reader;
        QCOMPARE(CameraConfig::read("Yard", reader, defaults).database.url, shared);
        QCOMPARE(CameraConfig::read("", reader, defaults).database.url, shared);
        writeCamera("Gate", {});
        QCOMPARE(CameraConfig::read("Gate", reader, defaults).database.url, shared);

        {
            // The inner block ends the QSettings object before applyDialogFile() runs; its
            // destructor writes pending changes to the scratch file.
            QSettings dialog(CameraConfig::dialogFile("Yard"), QSettings::IniFormat);
            QCOMPARE(dialog.value("Database/url").toString().trimmed(), shared);
            dialog.setValue("Database/url", QString());
        }
        CameraConfig::applyDialogFile("Yard");
        QCOMPARE(fileValues(velmora::settingsFilePath()).value("Database/url").toString(), QString());
        // The camera's own entry is neither used nor cleaned up: the edit went to config.ini
        // alone.
        QCOMPARE(fileValues(CameraConfig::filePath("Yard")).value("Database/url").toString(),
                 QString("postgresql://yard@elsewhere/other"));
        QCOMPARE(CameraConfig::read("Yard", reader, defaults).database.url, QString());
    }

    // cameraKeys() and the fields read() takes from the camera's file are one list: each
    // key alone in a camera's file changes what the camera runs with exactly when it is a
    // camera key.
    void keysAgreeWithFields_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QVariant>("value");
        // The value goes in with its placeholder still unexpanded. Qt Test calls this function
        // before init() has set base for this test, so expanding here would use the previous
        // test's folder.
        for (const auto &[key, value] : everyReadKey())
            QTest::addRow("%s", qPrintable(key)) << key << value;
    }

    void keysAgreeWithFields()
    {
        QFETCH(QString, key);
        QFETCH(QVariant, value);
        // A camera of its own per row: QSettings knows a file in the process by its size
        // and time stamp.
        const QString name = "agree " + key;
        writeCamera(name, {});
        SettingsReader reader;
        // config.ini is empty after init() and so is the camera's file, which makes this the
        // description of the defaults.
        const QStringList before = describe(CameraConfig::read(name, reader, defaults));
        writeCamera(name, {{key, expanded(value)}});
        const QStringList after = describe(CameraConfig::read(name, reader, defaults));
        QCOMPARE(after != before, CameraConfig::cameraKeys().contains(key));
        // Counts the lines that are new in the second description. Save/VideoFormat set to ".avi"
        // adds just "videoFormat=.avi", giving 1; Process/DelayMS is shared, so 40 in the camera's
        // file changes nothing and gives 0. A key that altered two fields would pass the check
        // above but fail here.
        QCOMPARE(QSet<QString>(after.cbegin(), after.cend()).subtract({before.cbegin(), before.cend()}).size(),
                 CameraConfig::cameraKeys().contains(key) ? 1 : 0);
    }

    // Every camera key is one AppSettings reads or one the window reads itself.
    void everyCameraKeyIsKnown()
    {
        QStringList read;
        for (const auto &[key, value] : everyReadKey())
            read << key;
        for (const QString &key : CameraConfig::cameraKeys())
            QVERIFY2(read.contains(key) || kKeysOutsideAppSettings.contains(key), qPrintable(key));
        // The reverse direction: the keys excused in the loop above must really be camera keys, so
        // a stale entry in that list is found.
        for (const QString &key : kKeysOutsideAppSettings)
            QVERIFY2(CameraConfig::cameraKeys().contains(key), qPrintable(key));
        // A set drops duplicates, so equal sizes mean that no key is listed twice.
        QCOMPARE(CameraConfig::cameraKeys().size(),
                 QSet<QString>(CameraConfig::cameraKeys().cbegin(), CameraConfig::cameraKeys().cend()).size());
    }

    // An unusable value is logged once across reads, in config.ini and in a camera's file
    // alike, though each file lacks the other's key.
    void unusableValuesLoggedOnce()
    {
        writeConfig({{"Process/DelayMS", "fast"}});
        writeCamera("Door", {{"YOLO/beepIntervalMs", "often"}});
        // One reader serves all three passes, as a window that refreshes its settings would use
        // it.
        SettingsReader reader;
        for (int refresh = 0; refresh < 3; ++refresh) {
            const AppSettings door = CameraConfig::read("Door", reader, defaults);
            // Text that is no number gives the default, 10 here and 3000 for the beep interval.
            QCOMPARE(door.process.delayMs, 10);
            QCOMPARE(door.yolo.beepIntervalMs, 3000);
        }
        // Three reads of two bad values could log six lines; two are expected, config.ini's first
        // and then the camera's.
        QCOMPARE(warnings.size(), 2);
        QVERIFY2(warnings.at(0).contains("Process/DelayMS"), qPrintable(warnings.at(0)));
        QVERIFY2(warnings.at(1).contains("YOLO/beepIntervalMs"), qPrintable(warnings.at(1)));
    }

    void whereTheWindowWas()
    {
        auto config = velmora::openSettings();
        QCOMPARE(CameraConfig::add(*config, "Door"), QString());
        // Seeding by add() sets neither of these, so a new camera reports no source and not
        // running.
        QCOMPARE(CameraConfig::lastSource("Door"), QString());
        QCOMPARE(CameraConfig::wasRunning("Door"), false);
        // The comma checks that the path comes back as one string and is not split into a list.
        CameraConfig::setLastSource("Door", "/videos/a, b.mp4");
        CameraConfig::setRunning("Door", true);
        QCOMPARE(CameraConfig::lastSource("Door"), QString("/videos/a, b.mp4"));
        QCOMPARE(CameraConfig::wasRunning("Door"), true);
        CameraConfig::setLastSource("Door", "IP Camera");
        CameraConfig::setRunning("Door", false);
        QCOMPARE(CameraConfig::lastSource("Door"), QString("IP Camera"));
        QCOMPARE(CameraConfig::wasRunning("Door"), false);

        // A window closing after its camera was removed does not make the file again.
        QVERIFY(CameraConfig::remove(*config, "Door"));
        // Both setters have to look for the camera's file first, since writing through QSettings
        // would create it again.
        CameraConfig::setRunning("Door", false);
        CameraConfig::setLastSource("Door", "Camera 0");
        QVERIFY(!QFileInfo::exists(CameraConfig::filePath("Door")));

        // The main window keeps none of it.
        CameraConfig::setLastSource("", "Camera 0");
        // For the main window the path is config.ini, so without an exception for the empty name
        // these two keys would end up there, which the checks below rule out.
        CameraConfig::setRunning("", true);
        QCOMPARE(CameraConfig::lastSource(""), QString());
        QVERIFY(!fileValues(velmora::settingsFilePath()).contains("Camera/source"));
        QVERIFY(!fileValues(velmora::settingsFilePath()).contains("Camera/running"));
    }

    // The scratch file holds config.ini with the camera's keys; applying it sends each
    // changed key to its file and leaves what others saved meanwhile.
    void dialogFileRoundTrip()
    {
        writeConfig({{"Save/VideoFormat", ".mp4"},
                     {"Process/VideoSrc", "mfvideosrc"},
                     {"YOLO/selected_classes", QStringList{"person"}},
                     {"Process/recognitionThreshold", "0.8"},
                     {"Process/DelayMS", "20"},
                     {"Save/keepDays", "7"}});
        writeCamera("Door", {{"Save/VideoFormat", ".avi"}, {"Camera/running", false}});

        // Creating the scratch file also fixes the state that later edits are measured against;
        // what changes in config.ini after this line is not an edit of the dialog.
        const QString edit = CameraConfig::dialogFile("Door");
        QCOMPARE(QFileInfo(edit).absolutePath(), CameraConfig::folder());
#ifdef Q_OS_UNIX
        QCOMPARE(QFileInfo(edit).permissions() & othersAndGroup(), QFileDevice::Permissions());
#endif
        QVariantMap shown = fileValues(edit);
        QCOMPARE(shown.value("Save/VideoFormat").toString(), QString(".avi"));
        QCOMPARE(shown.value("Process/recognitionThreshold").toString(), QString("0.8"));
        // Camera keys the camera's file lacks are not the main window's.
        QVERIFY(!shown.contains("Process/VideoSrc"));
        QVERIFY(!shown.contains("YOLO/selected_classes"));

        // The dialog saves: a camera key, a shared key, a shared key set back to what
        // config.ini holds.
        {
            // Closing the block writes the edits out before anything is applied. Save/keepDays and
            // Process/DelayMS are set to the numbers already shown as text, so they must count as
            // unchanged.
            QSettings dialog(edit, QSettings::IniFormat);
            dialog.setValue("YOLO/selected_classes", QStringList{"car", "dog"});
            dialog.setValue("Process/recognitionThreshold", 0.6);
            dialog.setValue("Save/keepDays", 7);
            dialog.setValue("Process/DelayMS", 20);
        }
        // Meanwhile another window saved config.ini, and this one started its video.
        {
            // Moves Process/DelayMS from 20 to 40 and Save/keepDays from 7 to 30 behind the
            // dialog's back. Copying the whole scratch file back would undo both.
            auto config = velmora::openSettings();
            config->setValue("Process/DelayMS", 40);
            config->setValue("Save/keepDays", 30);
        }
        CameraConfig::setRunning("Door", true);

        // Each key is judged by shown against edited value. The threshold went from 0.8 to 0.6 and
        // is saved to config.ini; the delay is 20 both times, so the newer 40 stays; the classes
        // are new and go to the camera's file.
        CameraConfig::applyDialogFile("Door");
        const QVariantMap camera = fileValues(CameraConfig::filePath("Door"));
        // The exact key list shows that no shared key slipped into the camera's file and that
        // Process/VideoSrc, which it lacked, was not added.
        QCOMPARE(camera.keys(), (QStringList{"Camera/running", "Save/VideoFormat", "YOLO/selected_classes"}));
        QCOMPARE(camera.value("YOLO/selected_classes").toStringList(), (QStringList{"car", "dog"}));
        QCOMPARE(camera.value("Camera/running").toBool(), true);
        const QVariantMap config = fileValues(velmora::settingsFilePath());
        QCOMPARE(config.value("Process/recognitionThreshold").toString(), QString("0.6"));
        QCOMPARE(config.value("Process/DelayMS").toString(), QString("40"));
        QCOMPARE(config.value("Save/keepDays").toString(), QString("30"));
        QCOMPARE(config.value("YOLO/selected_classes").toStringList(), QStringList{"person"});
        QCOMPARE(config.value("Save/VideoFormat").toString(), QString(".mp4"));
        // Applying also deletes the scratch files, leaving only the camera's own.
        QCOMPARE(QDir(CameraConfig::folder()).entryList(QDir::Files),
                 QStringList{QFileInfo(CameraConfig::filePath("Door")).fileName()});

        // Nothing left to apply: nothing changes.
        CameraConfig::applyDialogFile("Door");
        QCOMPARE(fileValues(CameraConfig::filePath("Door")), camera);

        // The camera's file gone while its dialog was open: the shared key is still
        // saved, the camera's file is not made again.
        auto settings = velmora::openSettings();
        // Door was written by writeCamera() and is not in the list yet; remove() below finds only
        // listed names.
        settings->setValue("Cameras/names", QStringList{"Door"});
        // Opens a fresh scratch file and adds the edits to what it shows. The QSettings object
        // ends with the call, so the edits are on disk when it returns.
        const auto editDoor = [](const QVariantMap &values) {
            QSettings dialog(CameraConfig::dialogFile("Door"), QSettings::IniFormat);
            writeValues(dialog, values);
        };
        editDoor({{"Save/VideoFormat", ".mkv"}, {"Process/recognitionThreshold", 0.65}});
        // Deletes only the camera's file, leaving its scratch files in place, unlike remove().
        QVERIFY(QFile::remove(CameraConfig::filePath("Door")));
        CameraConfig::applyDialogFile("Door");
        QVERIFY(!QFileInfo::exists(CameraConfig::filePath("Door")));
        QCOMPARE(fileValues(velmora::settingsFilePath()).value("Process/recognitionThreshold").toString(),
                 QString("0.65"));
        // The ".mkv" edit is dropped with its camera; it must not fall through to the main
        // window's format.
        QCOMPARE(fileValues(velmora::settingsFilePath()).value("Save/VideoFormat").toString(), QString(".mp4"));

        // Removing the camera takes the edits of its open dialog with it.
        editDoor({{"Process/recognitionThreshold", 0.75}});
        // Works although the camera's file is already gone, and takes the scratch files along. The
        // apply that follows finds no edits, so the threshold stays 0.65 and does not become 0.75.
        QVERIFY(CameraConfig::remove(*settings, "Door"));
        CameraConfig::applyDialogFile("Door");
        QVERIFY(!QFileInfo::exists(CameraConfig::filePath("Door")));
        QCOMPARE(fileValues(velmora::settingsFilePath()).value("Process/recognitionThreshold").toString(),
                 QString("0.65"));
        QCOMPARE(QDir(CameraConfig::folder()).entryList(QDir::Files), QStringList());

        // The main window's dialog edits config.ini itself.
        QCOMPARE(CameraConfig::dialogFile(""), velmora::settingsFilePath());
    }
};

// Runs with a QCoreApplication, so no display is needed. The moc include after it is required
// because the Q_OBJECT class is defined in a source file and not in a header.
QTEST_GUILESS_MAIN(TestCameraConfig)
#include "tst_cameraconfig.moc"
