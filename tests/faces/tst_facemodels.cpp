// Loading the three face networks from the model search path: what is missing or broken
// is named, the rest still loads.
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include "faces/facemodels.h"

using velmora::ModelProblem;

namespace {
const QString kDetector = QStringLiteral("face_detection_yunet_2023mar.onnx");
const QString kRecognizer = QStringLiteral("face_recognition_sface_2021dec.onnx");
const QString kExpression = QStringLiteral("facial_expression_recognition_mobilefacenet_2022july.onnx");
} // namespace

// Each test gets its own temporary folder as the working directory, filled with links to the three
// model files. A row damages at most one of them before load() runs.
class TestFaceModels : public QObject
{
    Q_OBJECT

private slots:
    void init()
    {
        originalDir = QDir::currentPath();
        // Replacing the pointer deletes the previous test's folder. cleanup() has left that folder
        // by then.
        folder.reset(new QTemporaryDir);
        QVERIFY(folder->isValid());
        QDir::setCurrent(folder->path());
        QVERIFY(QFile::link(QStringLiteral(VELMORA_SHARED_DIR "/models/") + kDetector, folder->filePath(kDetector)));
        QVERIFY(QFile::link(QStringLiteral(VELMORA_STANDIN_DIR "/") + kRecognizer, folder->filePath(kRecognizer)));
        QVERIFY(QFile::link(QStringLiteral(VELMORA_STANDIN_DIR "/") + kExpression, folder->filePath(kExpression)));
    }
    void cleanup() { QDir::setCurrent(originalDir); }

    void loads_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QString>("file");
        QTest::newRow("all three there") << ""
                                         << "";
        QTest::newRow("detector missing") << "remove" << kDetector;
        QTest::newRow("recogniser missing") << "remove" << kRecognizer;
        QTest::newRow("expressions missing") << "remove" << kExpression;
        QTest::newRow("recogniser garbage") << "garbage" << kRecognizer;
        QTest::newRow("detector empty") << "empty" << kDetector;
    }
    void loads()
    {
        QFETCH(QString, fault);
        QFETCH(QString, file);
        if (!fault.isEmpty()) {
            // The entry is a link, so it is removed before a broken file takes its name. Writing
            // through the link would overwrite the model it points to.
            QVERIFY(QFile::remove(folder->filePath(file)));
            if (fault != "remove") {
                // Opening for writing is enough for the "empty" row: it leaves a file of zero
                // bytes. The file closes at the end of this block, before load() reads it.
                QFile broken(folder->filePath(file));
                QVERIFY(broken.open(QIODevice::WriteOnly));
                if (fault == "garbage")
                    broken.write("not a network at all");
            }
        }

        const velmora::FaceModels models = velmora::FaceModels::load(0);
        if (fault.isEmpty()) {
            QVERIFY(models.complete());
            QVERIFY(models.problems.isEmpty());
            return;
        }
        QVERIFY(!models.complete());
        // One damaged file gives exactly one problem, so the two good models must not be reported
        // along with it.
        QCOMPARE(models.problems.size(), 1);
        QCOMPARE(models.problems.first().fileName(), file);
        // The other two are there for when the missing one comes back.
        QCOMPARE(bool(models.detector), file != kDetector);
        QCOMPARE(bool(models.recognizer), file != kRecognizer);
        QCOMPARE(bool(models.analyzer), file != kExpression);
    }

    // Passing 17 has to end like load(0) with all files there: three models and an empty problem
    // list.
    void anUnknownTargetIsTheCpu()
    {
        const velmora::FaceModels models = velmora::FaceModels::load(17);
        QVERIFY(models.complete());
        QVERIFY(models.problems.isEmpty());
    }

private:
    QString originalDir;
    std::unique_ptr<QTemporaryDir> folder;
};

QTEST_GUILESS_MAIN(TestFaceModels)
#include "tst_facemodels.moc"
