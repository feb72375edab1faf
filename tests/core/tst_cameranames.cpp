// The names the log dialogs show for the camera of a row and offer in their filters.
#include <QtTest>

#include "core/cameranames.h"

class TestCameraNames : public QObject
{
    Q_OBJECT

private slots:
    void filterChoices_data()
    {
        QTest::addColumn<QStringList>("stored");
        QTest::addColumn<QStringList>("choices");
        QTest::newRow("no camera named: only Main") << QStringList{} << QStringList{"Main"};
        QTest::newRow("empty values are the main window's") << QStringList{"", QString()} << QStringList{"Main"};
        QTest::newRow("others after Main, sorted")
            << QStringList{"Lobby", "Door"} << QStringList{"Main", "Door", "Lobby"};
        QTest::newRow("sorted without regard to case")
            << QStringList{"Lobby", "atrium", "Door"} << QStringList{"Main", "atrium", "Door", "Lobby"};
        QTest::newRow("names differing in case only, each once, capital first")
            << QStringList{"lobby", "Lobby", "lobby"} << QStringList{"Main", "Lobby", "lobby"};
        QTest::newRow("a camera stored as Main is not offered twice")
            << QStringList{"Main", "Door"} << QStringList{"Main", "Door"};
    }

    void filterChoices()
    {
        QFETCH(QStringList, stored);
        QFETCH(QStringList, choices);
        QCOMPARE(velmora::cameranames::filterChoices(stored), choices);
    }

    void shownName_data()
    {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QString>("shown");
        QTest::newRow("NULL reads as Main") << QString() << "Main";
        QTest::newRow("empty reads as Main") << ""
                                             << "Main";
        QTest::newRow("a camera's own name") << "Lobby"
                                             << "Lobby";
    }

    void shownName()
    {
        QFETCH(QString, stored);
        QFETCH(QString, shown);
        QCOMPARE(velmora::cameranames::shown(stored), shown);
    }
};

QTEST_GUILESS_MAIN(TestCameraNames)
#include "tst_cameranames.moc"
