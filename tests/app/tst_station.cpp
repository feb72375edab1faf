// What the cameras of one program share, without windows: the face store's changes
// reach every camera's session, through a real faces.db.
#include <QtTest>

#include <QSqlDatabase>
#include <QSqlQuery>

#include <opencv2/core.hpp>

#include "app/station.h"
#include "faces/analysisdatabase.h"
#include "faces/facesession.h"
#include "faces/facestorechange.h"
#include "testenv.h"

namespace {
cv::Mat axis(int n)
{
    cv::Mat v = cv::Mat::zeros(1, 128, CV_32F);
    v.at<float>(0, n) = 1.0f;
    return v;
}

int storedFaces()
{
    QSqlQuery query(QStringLiteral("SELECT COUNT(*) FROM faces"));
    return query.next() ? query.value(0).toInt() : -1;
}
} // namespace

class TestStation : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        velmora::test::resetTestHome();
        const QString path = velmora::test::makeScratchDir(QStringLiteral("station")) + QStringLiteral("/faces.db");
        QString error;
        QVERIFY2(velmora::openAnalysisDatabase(path, QLatin1String(QSqlDatabase::defaultConnection), &error),
                 qPrintable(error));
    }

    // A face enrolled by one camera is in every camera's gallery after its next pass;
    // a rename shared by the station reaches them all; a camera gone gets nothing more.
    void changesReachEveryCamera()
    {
        velmora::Station station;
        velmora::FaceSession main(&station.storeWriter());
        velmora::FaceSession lobby(&station.storeWriter());
        velmora::FaceSession door(&station.storeWriter());
        for (velmora::FaceSession *session : {&main, &lobby, &door}) {
            session->settings().imageFolder = velmora::test::makeScratchDir(QStringLiteral("images"));
            station.join(session);
        }
        QCOMPARE(station.sessionCount(), 3);

        const int before = storedFaces();
        const cv::Mat faceImage(112, 112, CV_8UC3, cv::Scalar(40, 90, 160));
        const int id = lobby.enrollFace(axis(3), faceImage);
        QVERIFY(id > 0);
        QCOMPARE(storedFaces(), before + 1); // one face in the store, not one per camera
        for (velmora::FaceSession *session : {&main, &lobby, &door}) {
            QCOMPARE(int(session->changeQueue().size()), 1);
            session->processRecognitionUpdateQueue();
            const MatchResult match = velmora::FaceSession::findBestMatch(axis(3), session->knownFaces(), 0.5f);
            QCOMPARE(match.faceId, id);
        }

        station.leave(&door);
        station.shareChange(velmora::makeChangeNameRecord(id, QStringLiteral("Ann")));
        for (velmora::FaceSession *session : {&main, &lobby})
            session->processRecognitionUpdateQueue();
        door.processRecognitionUpdateQueue();
        QCOMPARE(main.faceNames().value(id), QStringLiteral("Ann"));
        QCOMPARE(lobby.faceNames().value(id), QStringLiteral("Ann"));
        QVERIFY(door.faceNames().value(id) != QStringLiteral("Ann"));
        // Left, a session's own enrolments stay its own.
        const int own = door.enrollFace(axis(5), faceImage);
        QVERIFY(own > 0);
        QCOMPARE(int(door.changeQueue().size()), 1);
        QVERIFY(main.changeQueue().empty());
    }
};

QTEST_GUILESS_MAIN(TestStation)
#include "tst_station.moc"
