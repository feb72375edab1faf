// The face stage's network work for one frame: the faces' crops are all made before the
// passes, and the features and expressions must be the ones the face-by-face way gives.
#include <QMap>
#include <QTest>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <memory>

#include "faces/faceframeanalysis.h"
#include "faces/feranalyzer.h"
#include "faces/sfacerecognizer.h"
#include "faces/yunetdetector.h"
#include "testenv.h"

using namespace velmora::test;

namespace {

// astronaut.png at 1.5 times its size (a face box above 112 px), side by side: plain (p)
// and with the documented tints that steer the light expression network: red (r), blue
// (b), green (g).
cv::Mat tintedCopies(const QString &tints)
{
    const cv::Mat picture = cv::imread(sharedMedia("astronaut.png").toStdString(), cv::IMREAD_COLOR);
    cv::Mat scaled;
    cv::resize(picture, scaled, cv::Size(), 1.5, 1.5);
    std::vector<cv::Mat> copies;
    for (const QChar code : tints) {
        cv::Mat copy = scaled.clone();
        const cv::Scalar tint = code == 'r'   ? cv::Scalar(0, 0, 255)
                                : code == 'b' ? cv::Scalar(255, 0, 0)
                                              : cv::Scalar(0, 255, 0);
        if (code != 'p')
            cv::addWeighted(scaled, 0.5, cv::Mat(scaled.size(), scaled.type(), tint), 0.5, 0, copy);
        copies.push_back(copy);
    }
    cv::Mat frame;
    cv::hconcat(copies, frame);
    return frame;
}

} // namespace

class TestFaceFrameAnalysis : public QObject
{
    Q_OBJECT

    std::unique_ptr<YuNetDetector> detector;
    std::unique_ptr<SFaceRecognizer> recognizer;
    std::unique_ptr<FerAnalyzer> analyzer;

private slots:
    void initTestCase()
    {
        detector = std::make_unique<YuNetDetector>(sharedModel("face_detection_yunet_2023mar.onnx").toStdString(),
                                                   cv::Size(320, 320), 0.8f, 0.3f, 100, 3, 0);
        recognizer = std::make_unique<SFaceRecognizer>(
            (standinDir() + "/face_recognition_sface_2021dec.onnx").toStdString(), 3, 0, 0);
        analyzer = std::make_unique<FerAnalyzer>(
            (standinDir() + "/facial_expression_recognition_mobilefacenet_2022july.onnx").toStdString(), 3, 0);
    }

    void sameAsFaceByFace_data()
    {
        QTest::addColumn<QString>("tints");
        QTest::addColumn<QStringList>("expressions");
        QTest::addColumn<int>("mode");
        const QStringList labels{"neutral", "angry", "sad", "disgust"};
        QTest::newRow("one face, expressions later")
            << QString("r") << QStringList{"angry"} << int(FaceFrameAnalysis::Expressions::Later);
        QTest::newRow("four faces, expressions later")
            << QString("prbg") << labels << int(FaceFrameAnalysis::Expressions::Later);
        QTest::newRow("four faces, expressions now")
            << QString("prbg") << labels << int(FaceFrameAnalysis::Expressions::Now);
    }

    void sameAsFaceByFace()
    {
        QFETCH(QString, tints);
        QFETCH(QStringList, expressions);
        QFETCH(int, mode);
        const cv::Mat frame = tintedCopies(tints);
        const auto expressionsWhen = FaceFrameAnalysis::Expressions(mode);
        const FaceFrameAnalysis analysis =
            FaceFrameAnalysis::run(frame, *detector, *recognizer, analyzer.get(), expressionsWhen);
        QVERIFY(!analysis.failed);
        QCOMPARE(int(analysis.observations.size()), tints.size());

        QMap<int, QString> byPosition; // the detector orders its rows by score
        for (const FaceObservation &observation : analysis.observations) {
            const cv::Mat row = analysis.faces.row(observation.row);
            // The feature vector as the recogniser gives it for this face alone.
            cv::Mat aligned, expected;
            recognizer->model->alignCrop(frame, row, aligned);
            recognizer->model->feature(aligned, expected);
            QCOMPARE(observation.feature.size(), expected.size());
            QCOMPARE(cv::norm(observation.feature, expected, cv::NORM_INF), 0.0);

            const QString direct = QString::fromStdString(analyzer->infer(frame, row));
            const QString expression = expressionsWhen == FaceFrameAnalysis::Expressions::Now
                                           ? observation.expression
                                           : FaceFrameAnalysis::expressionOf(*analyzer, frame, row, observation);
            QCOMPARE(observation.expressionTried, expressionsWhen == FaceFrameAnalysis::Expressions::Now);
            QCOMPARE(expression, direct);
            byPosition.insert(observation.crop.x, expression);
        }
        // Left to right, as the tints were laid out.
        QCOMPARE(QStringList(byPosition.values()), expressions);
    }

    // A face whose expression input could not be made gets no expression, with the
    // message the face-by-face way logs; the others are not touched.
    void failedExpressionInputGivesNoExpression()
    {
        const cv::Mat frame = tintedCopies("r");
        const FaceFrameAnalysis analysis = FaceFrameAnalysis::run(frame, *detector, *recognizer, analyzer.get(),
                                                                  FaceFrameAnalysis::Expressions::Later);
        QCOMPARE(int(analysis.observations.size()), 1);
        FaceObservation broken = analysis.observations.front();
        broken.expressionInput.release();
        broken.expressionInputError = "no transform";
        QTest::ignoreMessage(QtCriticalMsg, "Facial expression inference failed: no transform");
        QCOMPARE(FaceFrameAnalysis::expressionOf(*analyzer, frame, analysis.faces.row(broken.row), broken), QString());

        broken.expressionInputError.clear();
        broken.expressionInputUnknownError = true;
        QTest::ignoreMessage(QtCriticalMsg, "Unknown exception during facial expression inference");
        QCOMPARE(FaceFrameAnalysis::expressionOf(*analyzer, frame, analysis.faces.row(broken.row), broken), QString());

        // Without a prepared input the expression is made from the frame.
        FaceObservation bare = analysis.observations.front();
        bare.expressionInput.release();
        QCOMPARE(FaceFrameAnalysis::expressionOf(*analyzer, frame, analysis.faces.row(bare.row), bare),
                 QStringLiteral("angry"));
    }
};

QTEST_GUILESS_MAIN(TestFaceFrameAnalysis)
#include "tst_faceframeanalysis.moc"
