// Recognition on Megamind.avi with the published networks, held against the hand-made
// ground truth of tests/data/groundtruth/megamind.json: the window's face stage plays the
// whole video from an empty face store. Skips with the hub's answer where the recogniser
// or the expression network could not be fetched.
#include <QtTest>

#include "bench/recognitiondriver.h"
#include "realmodels.h"
#include "testenv.h"

using namespace velmora::recognition;

// Plays the video once, in initTestCase(), and lets the tests read different parts of the one
// score. Qt Test runs none of them when that step fails or skips, so they use score and truth
// without asking whether the run took place. They only read these two members, so their order does
// not matter.
class TestRealFootage : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void oneIdentityPerPerson_data();
    void oneIdentityPerPerson();
    void recognisedOnLargeFaces_data();
    void recognisedOnLargeFaces();
    void noFalseMatches();
    void noNonFaceEnrolled();
    void storeHoldsOneRowPerIdentity();

private:
    FootageScore score;
    GroundTruth truth;
};

void TestRealFootage::initTestCase()
{
    VELMORA_REQUIRE_REAL_MODEL(recogniser, "face_recognition_sface_2021dec.onnx");
    VELMORA_REQUIRE_REAL_MODEL(expression, "facial_expression_recognition_mobilefacenet_2022july.onnx");
    VELMORA_REQUIRE_REAL_MODEL(detector, "face_detection_yunet_2023mar.onnx");

    QString error;
    const QString truthFile = QStringLiteral(VELMORA_SOURCE_DIR "/tests/data/groundtruth/megamind.json");
    auto footage = videoFootage(velmora::test::sharedMedia("Megamind.avi"), truthFile, &error);
    // footage is dereferenced from the next line on, so a failed load has to end the test here,
    // with its reason.
    QVERIFY2(footage, qPrintable(error));
    truth = footage->truth;
    const ModelFiles models{detector.path, recogniser.path, expression.path};
    score = runFootage(*footage, models, Thresholds(), 0,
                       QDir(qEnvironmentVariable("VELMORA_TEST_HOME", QDir::tempPath())).filePath("realfootage"));
    QVERIFY2(score.problem.isEmpty(), qPrintable(score.problem));
    // A run that ended early could pass the tests for false matches and non-faces simply by having
    // seen too little.
    QCOMPARE(score.frames, truth.frames);
    QCOMPARE(score.abandonedTicks, 0);
}

void TestRealFootage::oneIdentityPerPerson_data()
{
    QTest::addColumn<QString>("person");
    QTest::addColumn<int>("identities");
    QTest::newRow("A, the woman, large in two shots: one identity") << "A" << 1;
    QTest::newRow("B, the man with glasses, large in two shots: one identity") << "B" << 1;
    QTest::newRow("C, blurred in the background, under 112 px: none") << "C" << 0;
}

void TestRealFootage::oneIdentityPerPerson()
{
    QFETCH(QString, person);
    QFETCH(int, identities);
    const PersonScore *p = score.person(person);
    QVERIFY(p);
    // The expected count also gives the expected flag: for C it is 0, so the truth must not ask
    // for an enrolment and the run must not have made one.
    QCOMPARE(p->enrolmentExpected, identities == 1);
    QCOMPARE(p->identities, identities);
}

void TestRealFootage::recognisedOnLargeFaces_data()
{
    QTest::addColumn<QString>("person");
    QTest::newRow("A after enrolment") << "A";
    QTest::newRow("B after enrolment, back after a shot of A") << "B";
}

void TestRealFootage::recognisedOnLargeFaces()
{
    QFETCH(QString, person);
    const PersonScore *p = score.person(person);
    QVERIFY(p);
    QVERIFY(p->enrolledFrame >= 0);
    // With no large box after the enrolment there would be nothing to take a share of.
    QVERIFY(p->laterLarge > 0);
    // With 200 later large boxes, at least 190 must carry an identity of this person.
    QVERIFY2(p->recognisedShare() >= 0.95,
             qPrintable(QStringLiteral("%1 of %2").arg(p->laterRecognised).arg(p->laterLarge)));
}

void TestRealFootage::noFalseMatches()
{
    QCOMPARE(score.falseMatches, 0);
}

void TestRealFootage::noNonFaceEnrolled()
{
    QCOMPARE(score.nonFacesEnrolled, 0);
}

void TestRealFootage::storeHoldsOneRowPerIdentity()
{
    // Identities fall into three groups: those of labelled people, those on unlabelled boxes and
    // those on boxes that are not faces. The sum starts with the last two and the loop adds the
    // first, so a stored row that the score did not count shows up as a difference.
    int identities = score.unlabelledIdentities + score.nonFacesEnrolled;
    for (const PersonScore &p : score.people)
        identities += p.identities;
    QCOMPARE(score.storedFaces, identities);
}

QTEST_MAIN(TestRealFootage)
#include "tst_realfootage.moc"
