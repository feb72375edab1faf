// A failed model load turned into its cause and the words the user reads.
#include <QtTest>

#include <QCoreApplication>
#include <QDir>
#include <QFile>

#include "settings/modellocator.h"
#include "settings/modelproblem.h"
#include "testenv.h"

using velmora::ModelProblem;

namespace {
// Both samples have the shape of a real OpenCV message: version, source file and line, error code
// in brackets, the reason, then the function. Only the reason may reach the user, and
// causeAndText() checks that the rest is gone.
const char kOpenCvParseError[] =
    "OpenCV(4.6.0) /build/opencv/modules/dnn/src/onnx/onnx_importer.cpp:255: error: (-210:Unsupported format or "
    "combination of formats) Failed to parse ONNX model: broken.onnx in function 'ONNXImporter'\n";
const char kOpenCvBackendError[] =
    "OpenCV(4.6.0) /build/opencv/modules/dnn/src/net_impl.cpp:119: error: (-215:Assertion failed) Unknown backend "
    "identifier in function 'setPreferableBackend'\n";
} // namespace

// The tests name model files without a folder and rely on the current directory that
// initTestCase() sets: present.onnx exists there, the other names do not.
class TestModelProblem : public QObject
{
    Q_OBJECT

    QString folder;

private slots:
    void initTestCase()
    {
        velmora::test::resetTestHome();
        folder = velmora::test::makeScratchDir("models-cwd");
        QDir::setCurrent(folder);
        // The content is no valid model, which suits both uses: the file is found, yet a failure
        // to parse it is believable. The QFile closes at the end of the function, so the bytes are
        // on disk before the first test.
        QFile present(folder + "/present.onnx");
        QVERIFY(present.open(QIODevice::WriteOnly));
        present.write("bytes");
    }

    void causeAndText_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("error");
        // The rows differ in one thing at a time. The first two pass the same parse error, so only
        // the presence of the file separates FileMissing from FileUnreadable; the last two name
        // the same file, so only the error text separates FileUnreadable from BackendUnavailable.
        QTest::addColumn<int>("cause");
        QTest::addColumn<QStringList>("mustContain");
        QTest::newRow("missing file lists every folder searched")
            << "absent.onnx" << kOpenCvParseError << int(ModelProblem::Cause::FileMissing)
            << (QStringList{"Model file \"absent.onnx\" not found. Searched: ", "scripts/get-models.sh downloads"}
                + velmora::modelSearchFolders());
        QTest::newRow("file there but no model: unreadable, OpenCV's reason without its source line")
            << "present.onnx" << kOpenCvParseError << int(ModelProblem::Cause::FileUnreadable)
            << QStringList{"Model file \"present.onnx\" could not be read (", folder + "/present.onnx",
                           "Failed to parse ONNX model: broken.onnx)."};
        QTest::newRow("file reads, back end refuses")
            << "present.onnx" << kOpenCvBackendError << int(ModelProblem::Cause::BackendUnavailable)
            << QStringList{
                   "The inference back end is not available for \"present.onnx\" (Unknown backend identifier)."};
    }

    void causeAndText()
    {
        QFETCH(QString, file);
        QFETCH(QString, error);
        QFETCH(int, cause);
        QFETCH(QStringList, mustContain);
        const ModelProblem problem = ModelProblem::fromLoadFailure(file, error);
        // Compared as int because the data column holds an int, which spares the enum a
        // registration with Qt's meta-type system.
        QCOMPARE(int(problem.cause()), cause);
        QCOMPARE(problem.fileName(), file);
        for (const QString &part : mustContain)
            QVERIFY2(problem.text().contains(part), qPrintable(problem.text() + " lacks " + part));
        QVERIFY(!problem.text().contains("onnx_importer.cpp"));
        QVERIFY(!problem.text().contains("in function"));
    }

    void presentFileIsNoProblem()
    {
        // checkFile() asks only whether the file can be found: present.onnx passes although it
        // holds no model.
        QVERIFY(!ModelProblem::checkFile("present.onnx").isProblem());
        QCOMPARE(ModelProblem::checkFile("absent.onnx").cause(), ModelProblem::Cause::FileMissing);
    }

    void messagesJoinEveryProblemAndAreEmptyWithout()
    {
        const QList<ModelProblem> problems{ModelProblem::checkFile("a.onnx"), ModelProblem::checkFile("b.onnx")};
        const QString message = velmora::modelProblemsMessage("Face analysis", problems);
        QVERIFY(message.startsWith("Face analysis is off.\n\n"));
        QVERIFY(message.contains("\"a.onnx\"") && message.contains("\"b.onnx\""));
        QVERIFY(velmora::modelProblemsStatus("Object detection", problems).startsWith("Object detection off: "));
        QCOMPARE(velmora::modelProblemsMessage("Face analysis", {}), QString());
        // A list with nothing but a default-made ModelProblem counts as no problem, just like the
        // empty list above.
        QCOMPARE(velmora::modelProblemsStatus("Face analysis", {ModelProblem()}), QString());
    }
};

// No widget is used here, so a QCoreApplication is enough and the test runs without a display.
QTEST_GUILESS_MAIN(TestModelProblem)
#include "tst_modelproblem.moc"
