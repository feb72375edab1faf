#include <QDir>
#include <QFile>
#include <QSet>
#include <QtTest>

#include <opencv2/videoio.hpp>

#include "testenv.h"
#include "core/outputnames.h"

class TestOutputNames : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { velmora::test::resetTestHome(); }

    void timeStampedName()
    {
        const QDateTime time(QDate(2025, 3, 14), QTime(21, 5, 7, 42));
        QCOMPARE(OutputNames::timeStampedName(time, QStringLiteral(".avi")), QStringLiteral("2025-03-14_21-05-07.avi"));
        QCOMPARE(OutputNames::timeStampedName(time, QStringLiteral(".jpg")), QStringLiteral("2025-03-14_21-05-07.jpg"));
        QCOMPARE(OutputNames::detectionClipName(time, QStringLiteral(".mp4")),
                 QStringLiteral("Detection_20250314_210507.mp4"));
    }

    void fourcc_data()
    {
        QTest::addColumn<QString>("extension");
        QTest::addColumn<QString>("expected");
        QTest::newRow("avi") << ".avi"
                             << "MJPG";
        QTest::newRow("mp4") << ".mp4"
                             << "H264";
        QTest::newRow("upper case MP4") << ".MP4"
                                        << "H264";
        QTest::newRow("mixed case Avi") << ".Avi"
                                        << "MJPG";
        QTest::newRow("unknown mkv") << ".mkv"
                                     << "MJPG";
        QTest::newRow("empty") << ""
                               << "MJPG";
    }

    void fourcc()
    {
        QFETCH(QString, extension);
        QFETCH(QString, expected);
        QCOMPARE(OutputNames::fourccText(extension), expected);
        const QByteArray c = expected.toLatin1();
        QCOMPARE(OutputNames::fourcc(extension), cv::VideoWriter::fourcc(c[0], c[1], c[2], c[3]));
    }

    void uniquePathWithInjectedFiles_data()
    {
        QTest::addColumn<QStringList>("existing");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("expected");
        QTest::newRow("free name kept") << QStringList{} << "/out/a.avi"
                                        << "/out/a.avi";
        QTest::newRow("taken gets _1") << QStringList{"/out/a.avi"} << "/out/a.avi"
                                       << "/out/a_1.avi";
        QTest::newRow("taken and _1 gets _2") << QStringList{"/out/a.avi", "/out/a_1.avi"} << "/out/a.avi"
                                              << "/out/a_2.avi";
        QTest::newRow("no extension") << QStringList{"/out/a"} << "/out/a"
                                      << "/out/a_1";
        QTest::newRow("dot in folder only") << QStringList{"/out.d/a"} << "/out.d/a"
                                            << "/out.d/a_1";
        QTest::newRow("upper case extension kept") << QStringList{"/o/x.MP4"} << "/o/x.MP4"
                                                   << "/o/x_1.MP4";
    }

    void uniquePathWithInjectedFiles()
    {
        QFETCH(QStringList, existing);
        QFETCH(QString, path);
        QFETCH(QString, expected);
        const QSet<QString> files(existing.begin(), existing.end());
        QCOMPARE(OutputNames::uniquePath(path, [&](const QString &p) { return files.contains(p); }), expected);
    }

    void uniquePathOnDisk()
    {
        const QDir dir(velmora::test::makeScratchDir(QStringLiteral("unique")));
        const QString path = dir.filePath(QStringLiteral("2025-03-14_21-05-07.jpg"));
        QCOMPARE(OutputNames::uniquePath(path), path);
        for (int i = 0; i < 3; ++i) {
            const QString next = OutputNames::uniquePath(path);
            QVERIFY(!QFile::exists(next));
            QFile file(next);
            QVERIFY(file.open(QIODevice::WriteOnly));
        }
        QVERIFY(QFile::exists(dir.filePath(QStringLiteral("2025-03-14_21-05-07_2.jpg"))));
    }
};

QTEST_GUILESS_MAIN(TestOutputNames)
#include "tst_outputnames.moc"
