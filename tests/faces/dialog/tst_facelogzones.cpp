// The face log in New York's zone: visits written by the engine across the autumn
// change are listed, ordered and summed by their real moments, through the widgets.

#include <QApplication>
#include <QDateTimeEdit>
#include <QTabWidget>
#include <QTableView>
#include <QtTest>

#include <time.h>

#include "faces/dialog/databasemanagerdialog.h"
#include "faces/storewriter.h"
#include "faces/visittracker.h"
#include "facelogfixture.h"
#include "testenv.h"

using namespace facelog;

namespace {
qint64 utc(int hour, int minute, int second)
{
    return QDateTime(QDate(2026, 11, 1), QTime(hour, minute, second), Qt::UTC).toSecsSinceEpoch();
}

QStringList column(const QAbstractItemModel *model, int column)
{
    QStringList texts;
    for (int row = 0; row < model->rowCount(); ++row)
        texts << model->index(row, column).data().toString();
    return texts;
}
} // namespace

class TestFaceLogZones : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        velmora::test::resetTestHome();
        QVERIFY(openDefaultDatabase(velmora::test::makeScratchDir(QStringLiteral("db")) + QStringLiteral("/faces.db")));
    }

    // Ann is in view 28 s from 01:59:45 EDT to 01:00:13 EST; Ben comes at 01:20:00 EST,
    // later by the clock though earlier by the wall. The filter ends at 01:25 EST.
    void visitsAcrossTheAutumnChange()
    {
        const int ann = insertFace(QStringLiteral("Ann"), QString());
        const int ben = insertFace(QStringLiteral("Ben"), QString());
        qint64 clock = 0;
        velmora::StoreWriter store;
        velmora::VisitTracker tracker(&store, [&clock] { return clock; });
        const auto run = [&](qint64 from, int face, int seenSeconds) {
            for (int t = 0; t <= seenSeconds + 11; ++t) {
                clock = from + t;
                if (t <= seenSeconds) {
                    tracker.enter(face);
                    tracker.sighted(face);
                }
                tracker.closeGone(10);
            }
        };
        run(utc(5, 59, 45), ann, 28);
        run(utc(6, 20, 0), ben, 5);
        QCOMPARE(count(QStringLiteral("logs"), QStringLiteral("exit_time IS NULL")), 0);

        DatabaseManagerDialog dialog(nullptr);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        auto *to = dialog.findChild<QDateTimeEdit *>(QStringLiteral("dateTimeEditTo"));
        auto *from = dialog.findChild<QDateTimeEdit *>(QStringLiteral("dateTimeEditFrom"));
        from->setDateTime(QDateTime(QDate(2026, 10, 25), QTime(0, 0)));
        // The second 01:25 of the night: the edit keeps the offset its text cannot show.
        to->setDateTime(QDateTime::fromSecsSinceEpoch(utc(6, 25, 0)));
        QCOMPARE(to->dateTime().toSecsSinceEpoch(), utc(6, 25, 0));

        const QAbstractItemModel *visits = dialog.findChild<QTableView *>(QStringLiteral("logsView"))->model();
        QCOMPARE(column(visits, 2), (QStringList{"Ben", "Ann"}));
        QCOMPARE(column(visits, 3), (QStringList{"2026-11-01 01:20:00", "2026-11-01 01:59:45"}));
        QCOMPARE(column(visits, 4), (QStringList{"2026-11-01 01:20:05", "2026-11-01 01:00:13"}));
        QCOMPARE(column(visits, 1), (QStringList{QString::number(ben), QString::number(ann)}));

        auto *tabs = dialog.findChild<QTabWidget *>(QStringLiteral("logTabs"));
        tabs->setCurrentWidget(dialog.findChild<QWidget *>(QStringLiteral("summaryTab")));
        const QAbstractItemModel *summary = dialog.findChild<QTableView *>(QStringLiteral("summaryView"))->model();
        QStringList times;
        for (int row = 0; row < summary->rowCount(); ++row)
            times << summary->index(row, 0).data().toString() + QLatin1Char('=')
                         + summary->index(row, 2).data().toString();
        times.sort();
        QCOMPARE(times, (QStringList{"Ann=28 s", "Ben=5 s"}));

        const QString shots = qEnvironmentVariable("VELMORA_SHOT_DIR");
        if (!shots.isEmpty()) {
            QDir().mkpath(shots);
            QVERIFY(dialog.grab().save(shots + "/facelog-autumn-summary.png"));
            tabs->setCurrentIndex(0);
            QVERIFY(dialog.grab().save(shots + "/facelog-autumn-visits.png"));
        }
    }
};

int main(int argc, char **argv)
{
    // New York, whose clocks go back from 02:00 EDT to 01:00 EST on 1 November 2026.
    qputenv("TZ", "America/New_York");
    tzset();
    QApplication app(argc, argv);
    TestFaceLogZones test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_facelogzones.moc"
