// The settings dialog on a camera's scratch file: what it shows, and where its changes land.
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QListWidget>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include "settings/cameraconfig.h"
#include "settings/configstore.h"
#include "settings/settingsdialog.h"
#include "testenv.h"

using velmora::CameraConfig;

namespace {

// Looks below the dialog at any depth for a widget with this object name and type. A missing name,
// or one that belongs to a widget of another type, ends the whole test program through qFatal(),
// so callers use the result without a null check.
template <typename T>
T *control(QDialog &dialog, const char *name)
{
    T *widget = dialog.findChild<T *>(QLatin1String(name));
    if (!widget)
        qFatal("no control %s", name);
    return widget;
}

// Insists on exactly one row with this text, so neither a missing nor a doubled class name can
// lead a test to the wrong row.
QListWidgetItem *classItem(QDialog &dialog, const QString &name)
{
    const QList<QListWidgetItem *> items =
        control<QListWidget>(dialog, "objectClassListWidget")->findItems(name, Qt::MatchExactly);
    if (items.size() != 1)
        qFatal("no class %s", qPrintable(name));
    return items.first();
}

// Collects the names from the top row down, so a comparison with the result also fixes the order
// of the rows.
QStringList tickedClasses(QDialog &dialog)
{
    QStringList ticked;
    auto *list = control<QListWidget>(dialog, "objectClassListWidget");
    for (int i = 0; i < list->count(); ++i) {
        if (list->item(i)->checkState() == Qt::Checked)
            ticked << list->item(i)->text();
    }
    return ticked;
}

// A file that cannot be opened reads as empty, just like an empty file. A test that compares two
// reads therefore has to know first that the file was there.
QByteArray fileBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The map hands its keys back sorted, which is why roundTrip() can compare the whole key list with
// a literal in alphabetical order.
QVariantMap fileValues(const QString &path)
{
    const QSettings settings(path, QSettings::IniFormat);
    QVariantMap values;
    for (const QString &key : settings.allKeys())
        values.insert(key, settings.value(key));
    return values;
}

} // namespace

// The tests share one temporary home for the whole run. initTestCase() points the settings paths
// into it, init() drops the camera folder again before each test and data row, and the tests that
// need certain values in config.ini clear it and fill it themselves.
class TestCameraDialog : public QObject
{
    Q_OBJECT

    QTemporaryDir home;

private slots:
    void initTestCase()
    {
        QVERIFY(home.isValid());
        qputenv("HOME", home.path().toUtf8());
        qputenv("XDG_CONFIG_HOME", (home.path() + "/.config").toUtf8());
        QApplication::setApplicationName("Velmora Video Analyzer");
        // Stops the run before a test can touch the user's real settings: when initTestCase()
        // fails, QtTest runs none of the test functions.
        QVERIFY(velmora::configDirectory().startsWith(home.path()));
        const QString work = home.path() + "/work";
        QVERIFY(QDir().mkpath(work));
        QVERIFY(QFile::copy(velmora::test::sharedModel("coco.names"), work + "/coco.names"));
        QVERIFY(QDir::setCurrent(work));
    }

    // Removing a folder that does not exist counts as success, so this also passes before the
    // first camera is added.
    void init() { QVERIFY(QDir(CameraConfig::folder()).removeRecursively()); }

    void titleNamesTheCamera_data()
    {
        // An empty name stands for the main window and leaves the bare title; any other name
        // follows an em dash. The non-ASCII row would show a name mangled by an 8-bit conversion
        // on its way to the title.
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("title");
        QTest::newRow("main window") << ""
                                     << "Settings";
        QTest::newRow("camera") << "Door"
                                << "Settings — Door";
        QTest::newRow("non-ASCII camera") << "Eingang Süd"
                                          << "Settings — Eingang Süd";
    }

    void titleNamesTheCamera()
    {
        QFETCH(QString, name);
        QFETCH(QString, title);
        SettingsDialog dialog(CameraConfig::dialogFile(name));
        dialog.setCameraName(name);
        QCOMPARE(dialog.windowTitle(), title);
        CameraConfig::discardDialogFile(name);
    }

    // An untouched OK changes neither file, the scratch files go.
    void untouchedOkWritesNothing()
    {
        {
            auto config = velmora::openSettings();
            config->clear();
            config->setValue("YOLO/enable", true);
            config->setValue("Process/DelayMS", 40);
            config->setValue("YOLO/selected_classes", QStringList{"person", "car"});
            config->setValue("Input/IPCameraUrls", QStringList{"rtsp://a/1", "rtsp://b/2"});
            config->setValue("Input/CurrentIPCameraUrl", "rtsp://b/2");
            config->sync();
            // An empty string from add() means the camera was added; anything else would show up
            // in the failure message.
            QCOMPARE(CameraConfig::add(*config, "Gate"), QString());
        }
        const QByteArray config = fileBytes(velmora::settingsFilePath());
        const QByteArray camera = fileBytes(CameraConfig::filePath("Gate"));
        // Proves that the camera's file exists and took over the current URL. Without it, the
        // comparison at the end could pass on two empty reads.
        QVERIFY(camera.contains("rtsp://b/2"));

        SettingsDialog dialog(CameraConfig::dialogFile("Gate"));
        QCOMPARE(control<QComboBox>(dialog, "comboBoxIPCameraUrls")->currentText(), QString("rtsp://b/2"));
        QTest::mouseClick(control<QDialogButtonBox>(dialog, "buttonBox")->button(QDialogButtonBox::Ok), Qt::LeftButton);
        // OK only writes to the file the dialog was opened on. This call then carries the changes
        // over to the camera's file and config.ini, so it has to come after the click and before
        // the files are compared.
        CameraConfig::applyDialogFile("Gate");
        QCOMPARE(fileBytes(velmora::settingsFilePath()), config);
        QCOMPARE(fileBytes(CameraConfig::filePath("Gate")), camera);
        // The one file left is the camera's own; a scratch file still lying there would make it
        // two.
        QCOMPARE(QDir(CameraConfig::folder()).entryList(QDir::Files).size(), 1);
    }

    // Opened on the camera's scratch file, the dialog shows the camera's classes and
    // format with config.ini's shared values; after OK and applyDialogFile() the camera
    // key is in the camera's file and the shared key in config.ini, neither in the other.
    void roundTrip()
    {
        {
            auto config = velmora::openSettings();
            config->clear();
            config->setValue("YOLO/enable", true);
            config->setValue("YOLO/selected_classes", QStringList{"person"});
            config->setValue("Save/VideoFormat", ".mp4");
            config->setValue("MainWindow/isAlwaysOnTop", false);
            config->sync();
            QCOMPARE(CameraConfig::add(*config, "Door"), QString());
        }
        {
            // Gives the camera other classes than config.ini's "person", so the ticks below can
            // only come from the camera's file. The block ends the QSettings object, which writes
            // the value out before the dialog file is made.
            QSettings camera(CameraConfig::filePath("Door"), QSettings::IniFormat);
            camera.setValue("YOLO/selected_classes", QStringList{"car", "dog"});
        }

        SettingsDialog dialog(CameraConfig::dialogFile("Door"));
        dialog.setCameraName("Door");
        QCOMPARE(tickedClasses(dialog), (QStringList{"car", "dog"}));
        QCOMPARE(control<QComboBox>(dialog, "comboBoxVideoFormat")->currentText(), QString(".mp4"));
        QVERIFY(control<QCheckBox>(dialog, "checkBoxEnableYolo")->isChecked());
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        const QString shot = qEnvironmentVariable("VELMORA_SCREENSHOT_DIR");
        if (!shot.isEmpty())
            dialog.grab().save(shot + "/cameradialog.png");

        // A camera key and a shared key through their controls.
        classItem(dialog, "bicycle")->setCheckState(Qt::Checked);
        control<QComboBox>(dialog, "comboBoxVideoFormat")->setCurrentText(".avi");
        // The box starts unticked from the stored false, so one click makes it true.
        QTest::mouseClick(control<QCheckBox>(dialog, "checkBoxAlwaysOnTop"), Qt::LeftButton);
        // Has to exist before the click, as a spy records only what is emitted after its creation.
        QSignalSpy saved(&dialog, &SettingsDialog::settingsSaved);
        QTest::mouseClick(control<QDialogButtonBox>(dialog, "buttonBox")->button(QDialogButtonBox::Ok), Qt::LeftButton);
        QCOMPARE(saved.count(), 1);
        CameraConfig::applyDialogFile("Door");

        const QVariantMap camera = fileValues(CameraConfig::filePath("Door"));
        // "bicycle" was ticked last but is stored first, so the stored order is not the order of
        // ticking.
        QCOMPARE(camera.value("YOLO/selected_classes").toStringList(), (QStringList{"bicycle", "car", "dog"}));
        QCOMPARE(camera.value("Save/VideoFormat").toString(), QString(".avi"));
        QVERIFY(!camera.contains("MainWindow/isAlwaysOnTop"));
        QVERIFY(!camera.contains("YOLO/enable"));

        // config.ini must have taken the always-on-top change alone: its classes and video format
        // keep the seeded "person" and ".mp4" although the dialog was closed with other values. Of
        // the five keys expected below, four were seeded above and "Cameras/names" is the only
        // other one.
        const QVariantMap config = fileValues(velmora::settingsFilePath());
        QCOMPARE(config.value("MainWindow/isAlwaysOnTop").toBool(), true);
        QCOMPARE(config.value("YOLO/selected_classes").toStringList(), QStringList{"person"});
        QCOMPARE(config.value("Save/VideoFormat").toString(), QString(".mp4"));
        // Keys the user left alone are not added to config.ini.
        QCOMPARE(config.keys(), (QStringList{"Cameras/names", "MainWindow/isAlwaysOnTop", "Save/VideoFormat",
                                             "YOLO/enable", "YOLO/selected_classes"}));
        QCOMPARE(QDir(CameraConfig::folder()).entryList(QDir::Files),
                 QStringList{QFileInfo(CameraConfig::filePath("Door")).fileName()});
    }
};

// Widgets need a full QApplication, which this macro creates before it runs the tests.
QTEST_MAIN(TestCameraDialog)
#include "tst_cameradialog.moc"
