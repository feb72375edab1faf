// The words of the "Initialization Failed" box and the status line, and one box per round.
#include <QtTest>

#include <QDir>

#include "settings/modellocator.h"
#include "settings/modelnotices.h"
#include "settings/modelproblem.h"
#include "testenv.h"

using velmora::ModelNotices;
using velmora::ModelProblem;

namespace {
// The order matters: the tests take names by position and expect the status line to open with the
// first one, and its "3 model files" is the size of this list.
const QStringList kFace{"face_detection_yunet_2023mar.onnx", "face_recognition_sface_2021dec.onnx",
                        "facial_expression_recognition_mobilefacenet_2022july.onnx"};
const QStringList kDetection{"yolov4.cfg", "yolov4.weights", "coco.names"};

// Gives one problem per name, in the order given, and an empty list for no names. It doesn't check
// that the files are absent: it relies on initTestCase() having moved to a scratch directory
// first.
QList<ModelProblem> missing(const QStringList &files)
{
    QList<ModelProblem> out;
    for (const QString &file : files)
        out << ModelProblem::checkFile(file);
    return out;
}
} // namespace

// Only userModels is shared between the tests. Each test builds its own problems and notices, so
// no notice state carries over from one to the next.
class TestModelNotices : public QObject
{
    Q_OBJECT

    QString userModels;

private slots:
    void initTestCase()
    {
        velmora::test::resetTestHome();
        QDir::setCurrent(velmora::test::makeScratchDir("no-models"));
        // Kept in native form because the messages show folders that way. The status line test
        // uses it as text that must not appear.
        userModels = QDir::toNativeSeparators(velmora::modelSearchFolders().last());
    }

    void boxText_data()
    {
        // The values of each row below must follow this column order, and the types must match
        // those in the QFETCH lines of boxText().
        QTest::addColumn<QStringList>("faceFiles");
        QTest::addColumn<QStringList>("detectionFiles");
        QTest::addColumn<bool>("playing");
        QTest::addColumn<QString>("start");
        QTest::addColumn<QStringList>("has");
        QTest::addColumn<QStringList>("lacks");

        // With a single analysis the files carry no "(face analysis)" tag. "Searched: " is the
        // wording of the log line, which must not leak into the box.
        QTest::newRow("three face files, stopped: each file listed, the folders once, no word of a video")
            << kFace << QStringList() << false << "Face analysis is off.\n\nModel files not found:\n"
            << (QStringList{"Searched in: ", "scripts/get-models.sh downloads", "It stays off until the file"}
                + QStringList{"\u2022 \"" + kFace.at(0) + "\"", "\u2022 \"" + kFace.at(1) + "\"",
                              "\u2022 \"" + kFace.at(2) + "\""})
            << QStringList{"keeps playing", "(face analysis)", "Searched: "};
        // One file takes the singular "Model file". The expected start runs through the blank
        // lines up to the folder list, so it also pins the layout.
        QTest::newRow("one detection file, playing: the video keeps playing")
            << QStringList() << QStringList{"yolov4.weights"} << true
            << "Object detection is off.\n\nModel file not found:\n\u2022 \"yolov4.weights\"\n\nSearched in: "
            << QStringList{"The video keeps playing."} << QStringList{"Face"};
        // Two analyses change the grammar: the second name is lowercased after "and", "is" becomes
        // "are", and "It stays" becomes "They stay".
        QTest::newRow("both analyses, all six files, playing: one text, each file with its analysis")
            << kFace << kDetection << true << "Face analysis and object detection are off.\n\nModel files not found:\n"
            << QStringList{"\u2022 \"yolov4.cfg\" (object detection)", "\u2022 \"" + kFace.at(2) + "\" (face analysis)",
                           "They stay off until the files are in place and the settings are applied again",
                           "The video keeps playing."}
            << QStringList{"It stays off"};
    }

    // Checks the start, then the required parts, the forbidden parts and the folder list. Folders
    // are counted with the comma or full stop after them, so one that begins another's path isn't
    // counted twice: "/a" occurs twice in "/a, /a/b.", but "/a," once.
    void boxText()
    {
        QFETCH(QStringList, faceFiles);
        QFETCH(QStringList, detectionFiles);
        QFETCH(bool, playing);
        QFETCH(QString, start);
        QFETCH(QStringList, has);
        QFETCH(QStringList, lacks);
        QList<velmora::AnalysisProblems> analyses;
        // An analysis with no files is left out altogether, not passed with an empty problem list.
        if (!faceFiles.isEmpty())
            analyses.append({"Face analysis", missing(faceFiles)});
        if (!detectionFiles.isEmpty())
            analyses.append({"Object detection", missing(detectionFiles)});
        const QString text = velmora::modelProblemsMessage(analyses, playing);
        QVERIFY2(text.startsWith(start), qPrintable(text));
        for (const QString &part : has)
            QVERIFY2(text.contains(part), qPrintable(text + "\n-- lacks: " + part));
        for (const QString &part : lacks)
            QVERIFY2(!text.contains(part), qPrintable(text + "\n-- has: " + part));
        // Each search folder once, not once per file.
        for (const QString &folder : velmora::modelSearchFolders())
            QCOMPARE(text.count(QDir::toNativeSeparators(folder)
                                + (folder == velmora::modelSearchFolders().last() ? "." : ",")),
                     1);
    }

    // Missing and unreadable files in one box: the missing ones listed, the other in its own words.
    void unreadableBesideMissing()
    {
        // The unreadable problem is built by hand, so no damaged file is needed on disk.
        const QList<ModelProblem> problems{
            ModelProblem::checkFile("yolov4.cfg"),
            ModelProblem(ModelProblem::Cause::FileUnreadable, "yolov4.weights", "/m/yolov4.weights: cut short")};
        const QString text = velmora::modelProblemsMessage("Object detection", problems, false);
        // The heading stays singular although there are two problems, because only the missing
        // file is counted under it.
        QVERIFY2(text.contains("Model file not found:\n\u2022 \"yolov4.cfg\"\n\nSearched in: "), qPrintable(text));
        QVERIFY2(text.contains("Model file \"yolov4.weights\" could not be read (/m/yolov4.weights: cut short)."),
                 qPrintable(text));
    }

    void statusTextIsShortAndNamesTheFiles()
    {
        const QString status = velmora::modelProblemsStatus("Face analysis", missing(kFace));
        QVERIFY2(status.startsWith("Face analysis off: 3 model files not found; scripts/get-models.sh downloads "
                                   "them: \""
                                   + kFace.at(0) + "\", \""),
                 qPrintable(status));
        // A single file is named directly, with no count, and "them" becomes "it".
        QCOMPARE(velmora::modelProblemsStatus("Object detection", missing({"coco.names"})),
                 QString("Object detection off: \"coco.names\" not found; scripts/get-models.sh downloads it."));
        QVERIFY2(!status.contains(userModels), qPrintable(status));
        // The log keeps each problem's own sentence.
        QVERIFY(velmora::modelProblemsLogLine("Face analysis", missing(kFace))
                    .startsWith("Face analysis off: Model file \"" + kFace.at(0) + "\" not found. Searched: "));
    }

    // The loads of one round give one box at its end; the same causes again give none;
    // an analysis that loaded is told again when it next fails.
    void oneBoxPerRound()
    {
        ModelNotices notices;
        notices.beginRound();
        notices.report("Face analysis", missing(kFace));
        notices.beginRound(); // the CUDA switch inside a settings apply
        notices.report("Object detection", missing(kDetection));
        // Rounds nest: this ends only the inner one, so it returns false and collecting stays on.
        // The next call ends the outer round and returns true, which is when the box is due.
        QVERIFY(!notices.endRound());
        QVERIFY(notices.collecting());
        QVERIFY(notices.endRound());
        ModelNotices::Box box = notices.takeBox(false);
        QVERIFY2(box.text.startsWith("Face analysis and object detection are off."), qPrintable(box.text));
        // One log line per analysis, not per file: six missing files give two lines.
        QCOMPARE(box.logLines.size(), 2);
        QVERIFY(notices.statusText().startsWith("Face analysis off: "));
        QVERIFY(notices.statusText().contains("Object detection off: "));

        // Applied again with nothing changed: no box.
        notices.beginRound();
        notices.report("Face analysis", missing(kFace));
        notices.report("Object detection", missing(kDetection));
        QVERIFY(notices.endRound());
        box = notices.takeBox(true);
        QVERIFY(box.text.isEmpty());
        QVERIFY(box.logLines.isEmpty());

        // Detection switched off: the status keeps only faces; switched on again, it is told again.
        notices.report("Object detection", {});
        QVERIFY(notices.takeBox(false).text.isEmpty());
        QVERIFY(!notices.statusText().contains("Object detection"));
        notices.report("Object detection", missing(kDetection));
        box = notices.takeBox(true);
        // Face analysis is still off, but its causes were already told, so the box speaks of
        // object detection alone.
        QVERIFY2(box.text.startsWith("Object detection is off."), qPrintable(box.text));
        QVERIFY(box.text.endsWith("The video keeps playing."));
    }

    void standingTextWhileNoAnalysisReports()
    {
        ModelNotices notices;
        // The standing text is a fallback: a reported problem hides it without erasing it, so it
        // returns once the last problem is cleared, without being set again.
        notices.setStandingText("No model files found");
        QCOMPARE(notices.statusText(), QString("No model files found"));
        notices.report("Face analysis", missing(kFace));
        QVERIFY(notices.statusText().startsWith("Face analysis off: "));
        notices.report("Face analysis", {});
        QCOMPARE(notices.statusText(), QString("No model files found"));
    }
};

// Runs the tests on a QCoreApplication, so nothing here may create a widget or window.
QTEST_GUILESS_MAIN(TestModelNotices)
#include "tst_modelnotices.moc"
