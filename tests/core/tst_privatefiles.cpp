// Who may read what the program keeps about people: its configuration folder, faces.db
// with its journal files, config.ini and the face images are the user's alone, whatever
// the umask; the user's own media are left as they are.
#include <QtTest>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QStandardPaths>

#include <opencv2/imgcodecs.hpp>

#include <sys/stat.h>

#include "app/mainwindow.h"
#include "faces/analysisdatabase.h"
#include "faces/faceenrolment.h"
#include "faces/storewriter.h"
#include "settings/configstore.h"
#include "core/privatefiles.h"
#include "testenv.h"
#include "mainwindowprobe.h"

namespace {
QStringList madePrivateLines;
QtMessageHandler previousHandler = nullptr;

void collect(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    if (text.contains(QLatin1String("Made private to this user:")))
        madePrivateLines << text;
    previousHandler(type, context, text);
}

// The mode bits as stat(2) has them; -1 when there is no such file.
int modeOf(const QString &path)
{
    struct stat info;
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return -1;
    return int(info.st_mode & 07777);
}

bool setMode(const QString &path, int mode)
{
    return ::chmod(QFile::encodeName(path).constData(), mode_t(mode)) == 0;
}

bool writeFile(const QString &path, const QByteArray &data = "x")
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(data) == data.size();
}

QString configDir()
{
    return QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation);
}
QString downloads()
{
    return QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
}
} // namespace

class TestPrivateFiles : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QApplication::setApplicationName("Velmora Video Analyzer");
        // The usual umask, which alone would leave every new file readable by all.
        ::umask(022);
        previousHandler = qInstallMessageHandler(collect);
    }

    void cleanupTestCase() { qInstallMessageHandler(previousHandler); }

    void init()
    {
        velmora::test::resetTestHome();
        madePrivateLines.clear();
    }

    void settingsFolderAndFile()
    {
        QVERIFY(!QFileInfo::exists(configDir()));
        {
            auto settings = velmora::openSettings();
            settings->setValue("Input/CurrentIPCameraUrl", "rtsp://user:secret@127.0.0.1/live");
        }
        QCOMPARE(modeOf(configDir()), 0700);
        QCOMPARE(modeOf(velmora::settingsFilePath()), 0600);
        // QSettings writes a new file and renames it over the old one: the mode stays.
        {
            auto settings = velmora::openSettings();
            settings->setValue("Process/DelayMS", 40);
        }
        QCOMPARE(velmora::openSettings()->value("Process/DelayMS").toInt(), 40);
        QCOMPARE(modeOf(velmora::settingsFilePath()), 0600);
    }

    // SQLite gives the journal files the database's own mode.
    void databaseAndItsJournalFiles()
    {
        const QString path = velmora::configDirectory() + "/faces.db";
        {
            QString error;
            QVERIFY2(velmora::openAnalysisDatabase(path, "modes", &error), qPrintable(error));
            QSqlDatabase db = QSqlDatabase::database("modes");
            QSqlQuery query(db);
            QVERIFY(query.exec("INSERT INTO faces (name) VALUES ('Someone')"));
            QCOMPARE(modeOf(path), 0600);
            QCOMPARE(modeOf(path + "-wal"), 0600);
            QCOMPARE(modeOf(path + "-shm"), 0600);
            // A rollback journal, as a connection without WAL keeps one.
            QVERIFY(query.exec("PRAGMA journal_mode = DELETE"));
            QVERIFY(db.transaction());
            QVERIFY(query.exec("INSERT INTO faces (name) VALUES ('Someone else')"));
            QCOMPARE(modeOf(path + "-journal"), 0600);
            QVERIFY(db.commit());
            db.close();
        }
        QSqlDatabase::removeDatabase("modes");
    }

    void faceImages()
    {
        const QString path = velmora::configDirectory() + "/faces.db";
        const QString folder = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation) + "/faces";
        QVERIFY(QDir().mkpath(folder));
        {
            QString error;
            QVERIFY2(velmora::openAnalysisDatabase(path, QLatin1String(QSqlDatabase::defaultConnection), &error),
                     qPrintable(error));
            velmora::StoreWriter store;
            const cv::Mat face(112, 96, CV_8UC3, cv::Scalar(40, 120, 200));
            const cv::Mat feature(1, 128, CV_32F, cv::Scalar(0.1));
            const auto outcome =
                velmora::enrolment::storeNewFace(store, feature, face, folder, QDateTime::currentDateTime());
            QVERIFY(outcome.imageWritten);
            QCOMPARE(modeOf(outcome.imagePath), 0600);
            const cv::Mat read = cv::imread(outcome.imagePath.toStdString());
            QCOMPARE(read.cols, 96);
            QCOMPARE(read.rows, 112);
            QSqlDatabase::database().close();
        }
        QSqlDatabase::removeDatabase(QLatin1String(QSqlDatabase::defaultConnection));
    }

    // What an earlier run left readable by others is tightened at the next start; the
    // user's own files keep their modes.
    void tightenedAtStart_data()
    {
        QTest::addColumn<QString>("file"); // "<config>", "<faces>", "<downloads>" stand for the folders
        QTest::addColumn<int>("before");
        QTest::addColumn<int>("after");
        QTest::newRow("configuration folder") << "<config>" << 0755 << 0700;
        QTest::newRow("faces.db") << "<config>/faces.db" << 0644 << 0600;
        QTest::newRow("faces.db open to all") << "<config>/faces.db" << 0666 << 0600;
        QTest::newRow("read-only faces.db stays read-only") << "<config>/faces.db" << 0444 << 0400;
        QTest::newRow("wal file") << "<config>/faces.db-wal" << 0644 << 0600;
        QTest::newRow("shared memory file") << "<config>/faces.db-shm" << 0664 << 0600;
        QTest::newRow("rollback journal") << "<config>/faces.db-journal" << 0644 << 0600;
        QTest::newRow("config.ini") << "<config>/config.ini" << 0644 << 0600;
        QTest::newRow("a face image") << "<faces>/face_20250101_120000_000.jpg" << 0644 << 0600;
        QTest::newRow("already private") << "<config>/faces.db" << 0600 << 0600;
        QTest::newRow("another file in the face folder") << "<faces>/holiday.jpg" << 0644 << 0644;
        QTest::newRow("a detection image") << "<downloads>/detectionImages/20250101_120000_000.jpg" << 0644 << 0644;
        QTest::newRow("a snapshot") << "<downloads>/2025-01-01_12-00-00.jpg" << 0644 << 0644;
    }

    void tightenedAtStart()
    {
        QFETCH(QString, file);
        QFETCH(int, before);
        QFETCH(int, after);
        const QString config = configDir();
        const QString faces = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation) + "/faces";
        const QString path =
            QString(file).replace("<config>", config).replace("<faces>", faces).replace("<downloads>", downloads());
        for (const QString &folder : {config, faces, downloads() + "/detectionImages"})
            QVERIFY(QDir().mkpath(folder));
        if (path != config) {
            QVERIFY(setMode(config, 0700));
            QVERIFY(writeFile(path));
        }
        QVERIFY(setMode(path, before));

        const QStringList changed =
            velmora::privatefiles::tightenAll(velmora::privatefiles::startupPaths(config, faces));
        QCOMPARE(modeOf(path), after);
        QCOMPARE(changed, before == after ? QStringList() : QStringList{path});
        QCOMPARE(madePrivateLines.size(), before == after ? 0 : 1);
        // Once: the next start finds nothing to do and says nothing.
        QVERIFY(velmora::privatefiles::tightenAll(velmora::privatefiles::startupPaths(config, faces)).isEmpty());
        QCOMPARE(madePrivateLines.size(), before == after ? 0 : 1);
    }

    // The window's own start: many files, one line.
    void windowTightensAtStart()
    {
        const QString config = configDir();
        const QString faces = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation) + "/faces";
        QVERIFY(QDir().mkpath(config));
        QVERIFY(QDir().mkpath(faces));
        QVERIFY(setMode(config, 0755));
        QString error;
        QVERIFY2(velmora::openAnalysisDatabase(config + "/faces.db", "earlier", &error), qPrintable(error));
        QSqlDatabase::database("earlier").close();
        QSqlDatabase::removeDatabase("earlier");
        const QStringList files{config + "/faces.db", config + "/config.ini", faces + "/face_1.jpg",
                                faces + "/face_2.jpg"};
        for (const QString &path : files) {
            if (!QFileInfo::exists(path))
                QVERIFY(writeFile(path));
            QVERIFY(setMode(path, 0644));
        }
        QVERIFY(writeFile(downloads() + "/mine.jpg"));
        QVERIFY(setMode(downloads() + "/mine.jpg", 0644));
        {
            MainWindow window;
            QCOMPARE(MainWindowProbe::imageFolder(window), faces);
            QCOMPARE(modeOf(config), 0700);
            for (const QString &path : files)
                QVERIFY2(modeOf(path) == 0600, qPrintable(path));
            QCOMPARE(modeOf(downloads() + "/mine.jpg"), 0644);
            QCOMPARE(madePrivateLines.size(), 1);
            QVERIFY2(madePrivateLines.first().contains(": 5 files"), qPrintable(madePrivateLines.first()));
        }
        MainWindow again;
        QCOMPARE(madePrivateLines.size(), 1);
    }
};

QTEST_MAIN(TestPrivateFiles)
#include "tst_privatefiles.moc"
