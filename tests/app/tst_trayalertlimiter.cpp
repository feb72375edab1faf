/*
 * Drives the limiter with a clock the test sets by hand, so ten-second gaps are checked without
 * waiting. A data row pairs clock readings with the expected answers; one limiter is asked at
 * those readings in order, so a row is one continuous history. The message text is checked
 * separately, from a fixed list of classes and a fixed time.
 */
#include <QtTest>

#include "app/trayalertlimiter.h"

Q_DECLARE_METATYPE(QList<qint64>)

// How often a hidden window's detections may show a tray message, and what it says.
class TestTrayAlertLimiter : public QObject
{
    Q_OBJECT

private slots:
    void oneMessageEveryTenSeconds_data()
    {
        QTest::addColumn<QList<qint64>>("times");
        QTest::addColumn<QList<bool>>("allowed");
        QTest::newRow("the first at once") << QList<qint64>{0} << QList<bool>{true};
        // Catches a limiter that takes zero as the time of its last message: -5000 lies less than
        // 10 s after it and would be refused.
        QTest::newRow("the first on a clock far from zero") << QList<qint64>{-5000} << QList<bool>{true};
        QTest::newRow("again within 10 s: refused")
            << QList<qint64>{1000, 1500, 10999} << QList<bool>{true, false, false};
        QTest::newRow("exactly 10 s later: shown") << QList<qint64>{1000, 11000} << QList<bool>{true, true};
        // The 10 s count from the last shown message: 10000 is measured from 0, not from the
        // refused 9999, and 20000 from 10000.
        QTest::newRow("refused ones do not put the next off")
            << QList<qint64>{0, 4000, 9999, 10000, 15000, 20000} << QList<bool>{true, false, false, true, false, true};
        QTest::newRow("a quiet hour, then a burst")
            << QList<qint64>{0, 3600000, 3600001, 3610000} << QList<bool>{true, true, false, true};
    }

    void oneMessageEveryTenSeconds()
    {
        QFETCH(QList<qint64>, times);
        QFETCH(QList<bool>, allowed);
        // The limiter's clock reads this variable by reference, so assigning to it moves the time.
        qint64 now = 0;
        TrayAlertLimiter limiter(TrayAlertLimiter::kIntervalMs, [&now] { return now; });
        for (qsizetype i = 0; i < times.size(); ++i) {
            now = times.at(i);
            QVERIFY2(limiter.allow() == allowed.at(i), qPrintable(QStringLiteral("at %1 ms").arg(now)));
        }
    }

    void messageNamesTheClassesAndTheTime_data()
    {
        QTest::addColumn<QStringList>("classes");
        QTest::addColumn<QString>("text");
        QTest::newRow("one class") << QStringList{"person"} << "person at 14:03:27";
        QTest::newRow("two classes in the order seen") << QStringList{"dog", "person"} << "dog, person at 14:03:27";
        QTest::newRow("the same class twice, named once")
            << QStringList{"person", "car", "person"} << "person, car at 14:03:27";
        QTest::newRow("no name known") << QStringList{""} << "An object at 14:03:27";
    }

    void messageNamesTheClassesAndTheTime()
    {
        QFETCH(QStringList, classes);
        QFETCH(QString, text);
        // The 640 ms are dropped, not rounded up to :28.
        const QDateTime when(QDate(2027, 1, 4), QTime(14, 3, 27, 640));
        QCOMPARE(TrayAlertLimiter::message(classes, when), text);
        QCOMPARE(TrayAlertLimiter::title(), QString("Object detected"));
    }
};

QTEST_APPLESS_MAIN(TestTrayAlertLimiter)
#include "tst_trayalertlimiter.moc"
