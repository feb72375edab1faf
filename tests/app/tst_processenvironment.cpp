/*
 * Checks the environment variables computed for GStreamer on Windows and on POSIX systems, and
 * where its registry file goes. Platform, inherited PATH, application folder and presence of a
 * bundled runtime are all passed in, so both platforms are tested on either one. The functions
 * return name and value pairs, and nothing in the real environment is changed. The order of the
 * pairs is fixed, as the tests address them by index: PATH, plug-in path, system plug-in path.
 */
#include <QtTest>

#include "app/processenvironment.h"

using velmora::EnvPlatform;

class TestProcessEnvironment : public QObject
{
    Q_OBJECT

private slots:
    void windowsValues_data()
    {
        QTest::addColumn<QByteArray>("inherited");
        QTest::addColumn<QByteArray>("path");
        // On Windows the separator is written even with nothing to follow it.
        QTest::newRow("empty path") << QByteArray() << QByteArray("gstreamer\\bin;");
        QTest::newRow("inherited path") << QByteArray("C:\\Windows;C:\\Tools")
                                        << QByteArray("gstreamer\\bin;C:\\Windows;C:\\Tools");
    }

    void windowsValues()
    {
        QFETCH(QByteArray, inherited);
        QFETCH(QByteArray, path);
        // Written whatever the folder says: the bundled runtime is expected there.
        const auto env = velmora::gstreamerEnvironment(EnvPlatform::Windows, inherited, "C:/app", false);
        // The Windows values are relative and do not contain the "C:/app" passed in, unlike the
        // POSIX ones, which start with the application folder.
        QCOMPARE(env.size(), 3);
        QCOMPARE(env[0].name, QByteArray("PATH"));
        QCOMPARE(env[0].value, path);
        QCOMPARE(env[1].name, QByteArray("GST_PLUGIN_PATH"));
        QCOMPARE(env[1].value, QByteArray("gstreamer\\lib\\gstreamer-1.0"));
        QCOMPARE(env[2].name, QByteArray("GST_PLUGIN_SYSTEM_PATH"));
        QCOMPARE(env[2].value, QByteArray("gstreamer\\lib\\gstreamer-1.0"));
    }

    void posixWithoutBundledRuntimeWritesNothing()
    {
        // The system's plug-ins must stay visible, and ';' is no list separator here.
        QVERIFY(velmora::gstreamerEnvironment(EnvPlatform::Posix, "/usr/bin:/bin", "/opt/app", false).isEmpty());
    }

    void posixWithBundledRuntime_data()
    {
        QTest::addColumn<QByteArray>("inherited");
        QTest::addColumn<QByteArray>("path");
        // No trailing colon here: an empty entry in a POSIX PATH means the current directory,
        // which would then be searched for programs.
        QTest::newRow("empty path") << QByteArray() << QByteArray("/opt/app/gstreamer/bin");
        QTest::newRow("inherited path") << QByteArray("/usr/bin:/bin")
                                        << QByteArray("/opt/app/gstreamer/bin:/usr/bin:/bin");
    }

    void posixWithBundledRuntime()
    {
        QFETCH(QByteArray, inherited);
        QFETCH(QByteArray, path);
        const auto env = velmora::gstreamerEnvironment(EnvPlatform::Posix, inherited, "/opt/app", true);
        QCOMPARE(env.size(), 3);
        // The bundled folder stands first, so its programs are found before the system's, and the
        // inherited entries are kept behind it.
        QCOMPARE(env[0].value, path);
        QVERIFY(!env[0].value.contains(';'));
        QCOMPARE(env[1].value, QByteArray("/opt/app/gstreamer/lib/gstreamer-1.0"));
        QCOMPARE(env[2].value, QByteArray("/opt/app/gstreamer/lib/gstreamer-1.0"));
    }

    void registryLivesInConfigDirectory()
    {
        const auto reg = velmora::gstreamerRegistry("/home/u/.config/Velmora Video Analyzer");
        QCOMPARE(reg.name, QByteArray("GST_REGISTRY"));
        QCOMPARE(reg.value, QByteArray("/home/u/.config/Velmora Video Analyzer/gst_registry.bin"));
    }
};

// No application object is created, so the tested functions must work without one.
QTEST_APPLESS_MAIN(TestProcessEnvironment)
#include "tst_processenvironment.moc"
