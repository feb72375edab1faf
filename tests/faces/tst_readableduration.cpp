// How the summary writes a length of time.
#include <QtTest>

#include "faces/visitlog.h"

// Qt Test fills the table through reads_data() and then runs reads() once for each row, so a new
// case needs only a row. readableDuration() takes whole seconds and returns the finished text.
class ReadableDurationTest : public QObject
{
    Q_OBJECT

private slots:
    void reads_data()
    {
        QTest::addColumn<qint64>("seconds");
        QTest::addColumn<QString>("text");
        QTest::newRow("nothing") << qint64(0) << "0 s";
        QTest::newRow("seconds only") << qint64(45) << "45 s";
        QTest::newRow("a whole minute") << qint64(60) << "1 min";
        QTest::newRow("minutes and seconds") << qint64(121) << "2 min 1 s";
        QTest::newRow("just under an hour") << qint64(3599) << "59 min 59 s";
        QTest::newRow("a whole hour") << qint64(3600) << "1 h";
        // 3600 + 240 + 59 is 3899 seconds: once hours are shown, the last 59 seconds are cut, not
        // rounded up to a fifth minute.
        QTest::newRow("hours and minutes, seconds dropped") << qint64(3600 + 4 * 60 + 59) << "1 h 4 min";
        QTest::newRow("more than a day stays in hours") << qint64(26 * 3600 + 3 * 60) << "26 h 3 min";
        QTest::newRow("negative reads as nothing") << qint64(-5) << "0 s";
    }
    void reads()
    {
        QFETCH(qint64, seconds);
        QFETCH(QString, text);
        QCOMPARE(velmora::visitlog::readableDuration(seconds), text);
    }
};

QTEST_GUILESS_MAIN(ReadableDurationTest)
#include "tst_readableduration.moc"
