// The face stage through the real tick: real YuNet, the stand-in recogniser and
// expression network, a real faces.db and video files written for the test.
#include <QtTest>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QMessageBox>
#include <QScopeGuard>
#include <QSqlQuery>
#include <QTimer>

#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <algorithm>
#include <ctime>
#include <functional>

#include "faces/analysisdatabase.h"
#include "settings/configstore.h"
#include "faceprobe.h"
#include "testenv.h"
#include "testvideo.h"

using P = MainWindowProbe;
using namespace facetest;

namespace {
// These names serve both as the link names in the model folder and as the text expected in boxes
// and paths.
const char kDetector[] = "face_detection_yunet_2023mar.onnx";
const char kRecognizer[] = "face_recognition_sface_2021dec.onnx";
const char kExpressions[] = "facial_expression_recognition_mobilefacenet_2022july.onnx";

// The scale decides whether the face is large enough to be watched: at 2.0 it is about 180 pixels
// wide, at 1.0 it is below the limit of 112.
cv::Mat astronaut(double scale = 1.0)
{
    const cv::Mat image = cv::imread(velmora::test::sharedMedia("astronaut.png").toStdString());
    if (scale == 1.0)
        return image;
    cv::Mat scaled;
    cv::resize(image, scaled, cv::Size(), scale, scale, cv::INTER_LINEAR);
    return scaled;
}

cv::Mat tinted(const cv::Mat &image, const cv::Scalar &bgr)
{
    // Half picture, half flat colour. Under a full red tint a red value of 101 becomes 178, while
    // a blue value of 100 drops to 50.
    cv::Mat out;
    cv::addWeighted(image, 0.5, cv::Mat(image.size(), image.type(), bgr), 0.5, 0, out);
    return out;
}

// An MJPG file holding the frames in order.
QString writeVideo(const QString &name, const std::vector<cv::Mat> &frames)
{
    const QString path = velmora::test::makeScratchDir("videos-" + name) + "/" + name + ".avi";
    velmora::test::writeTestVideo(path, frames, 10);
    return path;
}

// Counts the log lines containing a text while alive; they still reach the test's log.
class LogCount
{
public:
    LogCount()
    {
        // The list is shared by all instances, so it is emptied before the handler starts to fill
        // it. Only one LogCount may be alive at a time: a second would store handle() as its own
        // predecessor, and handle() would then call itself without end.
        lines().clear();
        previous() = qInstallMessageHandler(&LogCount::handle);
    }
    ~LogCount() { qInstallMessageHandler(previous()); }
    int count(const QString &part) const
    {
        // Counts lines, not occurrences: a line that holds the text twice counts once.
        return int(std::count_if(lines().begin(), lines().end(), [&](const QString &l) { return l.contains(part); }));
    }

private:
    // Qt's message handler is a plain function pointer without an object, so the lines and the
    // former handler have to be static. Function-local statics need no definition outside the
    // class.
    static QStringList &lines()
    {
        static QStringList all;
        return all;
    }
    static QtMessageHandler &previous()
    {
        static QtMessageHandler handler = nullptr;
        return handler;
    }
    static void handle(QtMsgType type, const QMessageLogContext &context, const QString &message)
    {
        lines().append(message);
        // Null until the constructor has stored the former handler.
        if (previous())
            previous()(type, context, message);
    }
};

struct BoxRecord
{
    int count = 0;
    QStringList titles;
    QStringList texts;
};

// Runs `action`, accepting every message box it opens.
BoxRecord closingBoxes(const std::function<void()> &action)
{
    BoxRecord record;
    QTimer timer;
    timer.setInterval(10);
    // A modal box runs its own event loop inside action(), which does not return until the box
    // closes. The timer fires within that loop and closes it. If action() opens nothing and runs
    // no event loop, the timer never fires and the count stays 0.
    QObject::connect(&timer, &QTimer::timeout, [&record] {
        // With no modal widget, or one that is not a message box, the cast gives null and the tick
        // does nothing.
        if (auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget())) {
            ++record.count;
            record.titles.append(box->windowTitle());
            // Title and text are read before done(), because the box may be gone once its loop has
            // ended.
            record.texts.append(box->text());
            box->done(QMessageBox::Ok);
        }
    });
    timer.start();
    action();
    timer.stop();
    return record;
}
} // namespace

// One window serves all tests, which call processFrame() themselves, one call per video frame, and
// read the window's inner state through the probe. Models stay loaded and settings stay set from
// one test to the next, so each test loads the models it needs and undoes what it changed.
class TestFaceStage : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<MainWindow> window;
    QString modelDir;

    MainWindow &w() { return *window; }

    void linkModel(const char *name, bool present)
    {
        const QString link = modelDir + "/" + name;
        // Link creation fails if the name is taken, so whatever is there goes first. That also
        // makes repeated calls possible and replaces a cut-short copy by a proper link.
        QFile::remove(link);
        if (!present)
            return;
        const QString source = QString(name) == kDetector ? velmora::test::sharedModel(name)
                                                          : velmora::test::standinDir() + "/" + name;
        // A failed check returns from this helper only; the calling test is marked as failed but
        // runs on.
        QVERIFY2(QFile::link(source, link), name);
    }

    void loadAllModels()
    {
        for (const char *name : {kDetector, kRecognizer, kExpressions})
            linkModel(name, true);
        // An unexpected box would otherwise wait for a click that never comes. Here it is closed,
        // and the count reports it.
        const BoxRecord boxes = closingBoxes([this] { w().initFaceModels(); });
        QCOMPARE(boxes.count, 0);
    }

    void playFrom(const QString &video)
    {
        // Lets go of the previous test's video before the new one is opened.
        P::capture(w()).release();
        QVERIFY(P::capture(w()).open(video.toStdString()));
        P::sourceKind(w()) = "file";
        // Set in the window only, not in the stored settings, so it does not outlast applying
        // those again.
        P::recognizeFace(w()) = true;
        P::drawFaceBBox(w()) = true;
    }

private slots:
    void initTestCase()
    {
        velmora::test::resetTestHome();
        QApplication::setApplicationName("Velmora Video Analyzer");
        QVERIFY2(QFileInfo::exists(velmora::test::standinDir() + "/" + kRecognizer), "stand-ins not built");
        modelDir = velmora::test::makeScratchDir("cwd");
        // The current directory is among the folders searched for models, so links placed here are
        // found.
        QDir::setCurrent(modelDir);
        // One frame per tick, also after the settings are applied again: the tests drive the ticks.
        velmora::openSettings()->setValue("Process/fastFilePlayback", true);
        // Built last, so that it starts from the fresh home, the model folder and the setting
        // above.
        window = std::make_unique<MainWindow>();
    }

    void cleanupTestCase()
    {
        P::capture(w()).release();
        window.reset();
    }

    void init()
    {
        emptyTables();
        // The database and the window's own memory are emptied together. Otherwise the gallery
        // would still know faces whose rows are gone.
        P::forgetFaces(w());
        P::imageFolder(w()) = velmora::test::makeScratchDir("faces");
    }

    void allModelsLoadOnTheCpu()
    {
        loadAllModels();
        QVERIFY(P::hasFaceDetector(w()) && P::hasFaceRecognizer(w()) && P::hasFacialAnalyzer(w()));
        QCOMPARE(P::faceDetector(w())->backend, 3);
        QCOMPARE(P::faceDetector(w())->target, 0);
        QCOMPARE(P::faceDetector(w())->scoreThreshold, 0.8f);
        QCOMPARE(P::faceDetector(w())->nmsThreshold, 0.3f);
        QCOMPARE(P::faceDetector(w())->topK, 100);
        QCOMPARE(P::faceRecognizer(w())->distanceType, 0);
        QCOMPARE(P::facialAnalyzer(w())->backend, 3);
        // Only the file name is looked for, since the folder in front of it depends on where the
        // search found it.
        QVERIFY(P::faceDetector(w())->modelPath.find(kDetector) != std::string::npos);
    }

    // A missing or cut-short model: one box naming the file (and the folders searched when
    // it is missing), the status line naming it, the video shown on every tick with the
    // face stage skipped and logged once; applying the setting again with the file back loads it.
    void unusableModelShowsOneBoxAndTheVideoPlaysOn_data()
    {
        QTest::addColumn<QString>("model");
        QTest::addColumn<bool>("truncated");
        QTest::addColumn<QString>("warning");
        QTest::addColumn<QString>("skipWarning");
        // Each network has its own load warning and its own message for the skipped stage. Crossed
        // with "missing" and "cut short" this gives six rows.
        const struct
        {
            const char *file;
            const char *warning;
            const char *skip;
        } models[] = {{kExpressions, "Failed to initialize FER analyzer:", "facial_analyzer is null!"},
                      {kRecognizer, "Failed to initialize SFace recognizer:", "face_recognizer is null!"},
                      {kDetector, "Failed to initialize YuNet detector:", "face_detector is null!"}};
        for (const auto &m : models) {
            for (const bool truncated : {false, true})
                QTest::newRow(qPrintable(QString("%1 %2").arg(m.file, truncated ? "cut short" : "missing")))
                    << QString(m.file) << truncated << QString(m.warning) << QString(m.skip);
        }
    }

    void unusableModelShowsOneBoxAndTheVideoPlaysOn()
    {
        QFETCH(QString, model);
        QFETCH(bool, truncated);
        QFETCH(QString, warning);
        QFETCH(QString, skipWarning);
        // One face is stored in the database with an embedding, and id 999 exists in the gallery
        // only. Which of them the gallery holds after loading tells whether it was read again.
        const int id = insertFace("Stored");
        QSqlQuery query;
        query.prepare("INSERT INTO embeddings (face_id, embedding) VALUES (?, ?)");
        query.addBindValue(id);
        query.addBindValue(velmora::embeddingToBlob(cv::Mat(1, 128, CV_32F, cv::Scalar(1))));
        QVERIFY(query.exec());
        P::knownFaces(w()).append(999, cv::Mat(1, 128, CV_32F, cv::Scalar(2)));

        // Links every model but the one under test, whose old link is removed. This must come
        // before the cut-short file is written, as writing through a link would damage its source.
        for (const char *name : {kDetector, kRecognizer, kExpressions})
            linkModel(name, model != name);
        const QString path = modelDir + "/" + model;
        if (truncated) {
            const QString source = model == kDetector ? velmora::test::sharedModel(kDetector)
                                                      : velmora::test::standinDir() + "/" + model;
            QFile in(source);
            QVERIFY(in.open(QIODevice::ReadOnly));
            QFile out(path);
            QVERIFY(out.open(QIODevice::WriteOnly));
            // Keeps the first third of the real file, so it starts like a proper network and ends
            // in the middle. Both files close at the end of the block, before the window tries to
            // load.
            out.write(in.readAll().left(int(in.size() / 3)));
        }
        // A failing check returns from the test at once; the guard still puts the link back for
        // the tests that follow.
        auto restore = qScopeGuard([&] { linkModel(model.toLatin1().constData(), true); });

        // Starts before the load, so that the load's own warning is counted too.
        const LogCount log;
        const BoxRecord boxes = closingBoxes([this] { w().initFaceModels(); });
        QCOMPARE(boxes.count, 1);
        QCOMPARE(boxes.titles.first(), QString("Initialization Failed"));
        const QString text = boxes.texts.first();
        QVERIFY2(text.startsWith("Face analysis is off."), qPrintable(text));
        if (truncated) {
            QVERIFY2(text.contains(QString("Model file \"%1\" could not be read (%2").arg(model, path)),
                     qPrintable(text));
        } else {
            QVERIFY2(text.contains(QString("Model file \"%1\" not found. Searched: ").arg(model)), qPrintable(text));
            QVERIFY2(text.contains(QDir::currentPath()), qPrintable(text));
        }
        QVERIFY(!text.contains("backend"));
        QVERIFY(P::statusText(w(), StatusLine::Topic::Analysis).contains(model));
        QCOMPARE(log.count(warning), 1);

        // One bad file must not stop the other two from loading.
        QCOMPARE(P::hasFaceDetector(w()), model != kDetector);
        QCOMPARE(P::hasFaceRecognizer(w()), model != kRecognizer);
        QCOMPARE(P::hasFacialAnalyzer(w()), model != kExpressions);
        // The gallery is reloaded only with a recogniser; the names always.
        if (model == kRecognizer) {
            QVERIFY(P::knownFaces(w()).contains(999));
            QVERIFY(!P::knownFaces(w()).contains(id));
        } else {
            QCOMPARE(P::knownFaces(w()).faceIds(), QList<int>{id});
        }
        QCOMPARE(P::faceNames(w()).value(id), QString("Stored"));

        // Start-up and the CUDA switch load again: the same cause says nothing more.
        QCOMPARE(closingBoxes([this] { w().initFaceModels(); }).count, 0);

        // Every tick shows its frame; the skipped stage is logged once.
        std::vector<cv::Mat> frames;
        // The blue tint grows from 0 to 210 in steps of 30, so no two frames are made from the
        // same picture.
        for (int i = 0; i < 8; ++i)
            frames.push_back(tinted(astronaut(0.5), cv::Scalar(30 * i, 0, 0)));
        playFrom(writeVideo("plays-on", frames));
        auto *label = w().findChild<QLabel *>("videoLabel");
        QVERIFY(label);
        // The cache key changes when a pixmap gets new contents, so an equal key after a tick
        // means that the label was not updated.
        qint64 lastKey = label->pixmap().cacheKey();
        for (int i = 0; i < 8; ++i) {
            const long long before = P::framesAcquired(w());
            w().processFrame();
            // Exactly one frame per tick, neither skipped nor read twice. This depends on the
            // playback setting made in initTestCase().
            QCOMPARE(P::framesAcquired(w()), before + 1);
            QVERIFY2(label->pixmap().cacheKey() != lastKey, qPrintable(QString("tick %1 not shown").arg(i)));
            lastKey = label->pixmap().cacheKey();
        }
        // Eight ticks skipped the stage, yet each message appears only once.
        QCOMPARE(log.count(skipWarning), 1);
        QCOMPARE(log.count("Face analysis off:"), 1);
        QCOMPARE(P::lastSeen(w()).size(), 0);

        // The file back and the setting applied again: the models load, the notice goes.
        restore.dismiss();
        linkModel(model.toLatin1().constData(), true);
        {
            // The inner block ends the settings object's life, and sync() has written the value,
            // before the window reads the settings again.
            const auto settings = velmora::openSettings();
            settings->setValue("Process/recognizeFace", true);
            settings->sync();
        }
        QCOMPARE(closingBoxes([this] { w().onSettingsSaved(); }).count, 0);
        QVERIFY(P::hasFaceDetector(w()) && P::hasFaceRecognizer(w()) && P::hasFacialAnalyzer(w()));
        QCOMPARE(P::statusText(w(), StatusLine::Topic::Analysis), QString());
        P::capture(w()).release();
        // Leaves the shared window without a source for the next test.
        P::sourceKind(w()) = "none";
    }

    void fiveFramesEnrolAndTheSixthRecognises()
    {
        loadAllModels();
        const cv::Mat frame = astronaut(2.0); // the face is ~180 px wide
        playFrom(writeVideo("enrol", std::vector<cv::Mat>(8, frame)));
        // Four ticks collect one sample each and must not write a face; the fifth, below, enrols.
        for (int tick = 0; tick < 4; ++tick) {
            w().processFrame();
            QCOMPARE(count("SELECT COUNT(*) FROM faces"), 0);
        }
        QCOMPARE(P::pendingFaces(w()).size(), 1);
        QCOMPARE(P::pendingFaces(w()).first().samples.size(), 4);
        // Copied now, because the pending entry disappears on the enrolling tick. The copied
        // matrices keep their data alive by reference count.
        const QList<cv::Mat> samples = P::pendingFaces(w()).first().samples;

        w().processFrame();
        QCOMPARE(count("SELECT COUNT(*) FROM faces WHERE name = 'Unnamed'"), 1);
        QCOMPARE(count("SELECT COUNT(*) FROM embeddings"), 1);
        QVERIFY(P::pendingFaces(w()).isEmpty());
        QSqlQuery query;
        QVERIFY(query.exec("SELECT f.id, f.representative_image, e.embedding FROM faces f JOIN embeddings e "
                           "ON e.face_id = f.id"));
        QVERIFY(query.next());
        const int id = query.value(0).toInt();
        const QFileInfo image(query.value(1).toString());
        QVERIFY(image.exists());
        QCOMPARE(image.absolutePath(), QDir(P::imageFolder(w())).absolutePath());
        QVERIFY(QRegularExpression("^face_\\d{8}_\\d{6}_\\d{3}\\.jpg$").match(image.fileName()).hasMatch());
        // All five frames are the same picture, so the mean equals each sample.
        const cv::Mat stored = velmora::blobToEmbedding(query.value(2).toByteArray());
        QCOMPARE(stored.cols, 128);
        cv::Mat mean = cv::Mat::zeros(1, 128, CV_32F);
        for (const cv::Mat &s : samples)
            mean += s;
        // The fifth sample vanished with the pending entry, so the fourth is added a second time
        // in its place: with equal samples v this is (4v + v) / 5 = v.
        mean += samples.last();
        mean *= 1.0 / 5;
        // The tolerance covers float rounding only. The comparison also shows that the mean is
        // stored as it is, without being scaled to length 1.
        QVERIFY(cv::norm(stored, mean, cv::NORM_INF) < 1e-5);
        QVERIFY(P::openVisits(w()).contains(id));
        QCOMPARE(count("SELECT COUNT(*) FROM logs WHERE exit_time IS NULL"), 1);

        // The enrolling tick already identifies the face and counts its expression.
        QCOMPARE(P::expressionCounts(w()).value(id).value("neutral"), 1);
        QVERIFY(!P::knownFaces(w()).contains(id));

        // Next tick: the add record is applied and the face is recognised.
        w().processFrame();
        QVERIFY(P::knownFaces(w()).contains(id));
        const QMap<QString, int> counts = P::expressionCounts(w()).value(id);
        QCOMPARE(counts.value("neutral"), 2);
        // Summing over all expressions shows that the two neutral counts are the only ones.
        int total = 0;
        for (int c : counts)
            total += c;
        QCOMPARE(total, 2);

        // Calls the stage directly, without a tick. It comes after the counts were read, because
        // this analyses the face once more.
        const FaceAnalysisResult result = w().analyzeFaces(frame);
        QCOMPARE(result.faces.rows, 1);
        // value(0) gives an empty optional if the list is empty, so this check also covers a
        // missing entry.
        QVERIFY(result.texts.value(0).has_value());
        const FaceTexts texts = *result.texts.value(0);
        QVERIFY2(QRegularExpression("^Unnamed \\(\\d\\.\\d\\d\\)$").match(texts.label).hasMatch(),
                 qPrintable(texts.label));
        QCOMPARE(texts.expression, QString("neutral"));
        QCOMPARE(count("SELECT COUNT(*) FROM faces"), 1);

        // The stored picture is the face's crop of the frame, not the frame.
        const float *row = result.faces.ptr<float>(0);
        // The row holds x, y, width and height as floats. They are cut to whole pixels and kept
        // inside the frame: an x of -3.5 becomes -3 and then 0.
        const int x1 = std::clamp(int(row[0]), 0, frame.cols - 1);
        const int y1 = std::clamp(int(row[1]), 0, frame.rows - 1);
        const int x2 = std::clamp(int(row[0] + row[2]), 0, frame.cols - 1);
        const int y2 = std::clamp(int(row[1] + row[3]), 0, frame.rows - 1);
        const cv::Mat picture = cv::imread(image.filePath().toStdString());
        QVERIFY(!picture.empty());
        // The enrolled box was found in a video frame that went through MJPG, this one in the
        // unpacked original, so the edges may differ by a pixel or two.
        QVERIFY2(std::abs(picture.cols - (x2 - x1)) <= 2 && std::abs(picture.rows - (y2 - y1)) <= 2,
                 qPrintable(QStringLiteral("%1 x %2 for a box of %3 x %4")
                                .arg(picture.cols)
                                .arg(picture.rows)
                                .arg(x2 - x1)
                                .arg(y2 - y1)));
        // Takes the stored picture's size rather than the new box's, since absdiff() needs equal
        // sizes. The intersection keeps the rectangle inside the frame.
        const cv::Mat crop =
            frame(cv::Rect(x1, y1, picture.cols, picture.rows) & cv::Rect(0, 0, frame.cols, frame.rows));
        QCOMPARE(crop.size(), picture.size());
        cv::Mat difference;
        cv::absdiff(crop, picture, difference);
        // reshape(1) lays the three colour channels out as one, so the first element of the mean
        // covers all of them.
        const double meanDifference = cv::mean(difference.reshape(1))[0];
        // The limit of 12 out of 255 leaves room for two lossy compressions and a small shift of
        // the box.
        QVERIFY2(meanDifference < 12, qPrintable(QString::number(meanDifference)));
    }

    // Frames before enrolment changed in the settings: the ticks after the save use it.
    void enrolmentFramesFromTheSettingsApplyAtTheNextTick()
    {
        loadAllModels();
        const cv::Mat frame = astronaut(2.0);
        playFrom(writeVideo("enrol-two", std::vector<cv::Mat>(4, frame)));
        {
            const auto settings = velmora::openSettings();
            settings->setValue("Process/recognizeFace", true);
            settings->setValue("Process/enrolmentFrames", 2);
            settings->sync();
        }
        QCOMPARE(closingBoxes([this] { w().onSettingsSaved(); }).count, 0);
        // Set again after the settings were applied, so that the picture lands in the test's
        // folder whatever path they gave.
        P::imageFolder(w()) = velmora::test::makeScratchDir("faces");
        w().processFrame();
        QCOMPARE(count("SELECT COUNT(*) FROM faces"), 0);
        // With two enrolment frames the first tick only opens a pending face and the second one
        // stores it.
        w().processFrame();
        QCOMPARE(count("SELECT COUNT(*) FROM faces WHERE name = 'Unnamed'"), 1);
        {
            const auto settings = velmora::openSettings();
            // The window is shared, so the setting is removed and applied once more; the other
            // tests count on the default of five frames.
            settings->remove("Process/enrolmentFrames");
            settings->sync();
        }
        w().onSettingsSaved();
        P::capture(w()).release();
        P::sourceKind(w()) = "none";
    }

    void tintedCopiesAreOtherPeopleWithSteeredExpressions_data()
    {
        // Object detection in the same tick leaves the faces' results as they are.
        QTest::addColumn<bool>("objects");
        QTest::newRow("faces only") << false;
        QTest::newRow("faces and objects") << true;
    }

    void tintedCopiesAreOtherPeopleWithSteeredExpressions()
    {
        QFETCH(bool, objects);
        loadAllModels();
        // Runs on every way out of the test, so object detection does not stay on for the tests
        // after it.
        const auto objectsOff = qScopeGuard([this] {
            P::yoloEnabled(w()) = false;
            P::releaseYoloDetector(w());
        });
        if (objects) {
            for (const char *name : {"yolov4.cfg", "yolov4.weights", "coco.names"}) {
                QFile::remove(modelDir + "/" + name);
                QVERIFY(QFile::link(velmora::test::standinDir() + "/" + name, modelDir + "/" + name));
            }
            // Has to come before the call that logs the line. The test also fails if the expected
            // message does not arrive.
            QTest::ignoreMessage(QtDebugMsg, "YOLO model and class names loaded!");
            P::initYoloDetector(w());
            QVERIFY(P::hasObjectDetector(w()));
            P::yoloEnabled(w()) = true;
        }
        const cv::Mat plain = astronaut(2.0);
        // OpenCV orders colours blue, green, red, so the last component makes the tint red.
        const cv::Mat red = tinted(plain, cv::Scalar(0, 0, 255));
        // Six plain frames, then six red ones: ticks 5 and 11 enrol, ticks 6 and 12 recognise.
        std::vector<cv::Mat> frames(6, plain);
        frames.insert(frames.end(), 6, red);
        playFrom(writeVideo("tints", frames));
        for (size_t i = 0; i < frames.size(); ++i)
            w().processFrame();
        QCOMPARE(count("SELECT COUNT(*) FROM faces"), 2);
        QCOMPARE(P::openVisits(w()).size(), 2);
        // The red face was enrolled on its fifth frame and recognised on its sixth, angry both times.
        QSqlQuery query;
        // The red face was inserted last and so has the highest id.
        QVERIFY(query.exec("SELECT MAX(id) FROM faces"));
        QVERIFY(query.next());
        const int redId = query.value(0).toInt();
        QCOMPARE(P::expressionCounts(w()).value(redId).value("angry"), 2);
    }

    void smallFacesAreNotObserved()
    {
        loadAllModels();
        const cv::Mat frame = astronaut(); // the face is under 112 px wide
        playFrom(writeVideo("small", std::vector<cv::Mat>(6, frame)));
        for (int tick = 0; tick < 6; ++tick)
            w().processFrame();
        QVERIFY(P::pendingFaces(w()).isEmpty());
        QCOMPARE(count("SELECT COUNT(*) FROM faces"), 0);
        const FaceAnalysisResult result = w().analyzeFaces(frame);
        QCOMPARE(result.faces.rows, 1);
        // Column 2 is the width of the face's box.
        QVERIFY(result.faces.at<float>(0, 2) < 112);
        // The face is still found and has its row; it is the label and expression that are left
        // out.
        QVERIFY(!result.texts.value(0).has_value());
    }

    void visitClosesOnTheTickAfterTheTimeout()
    {
        loadAllModels();
        const cv::Mat face = astronaut(2.0);
        std::vector<cv::Mat> frames(6, face);
        // The seventh frame is black, so the last tick finds no face that could renew the visit.
        frames.push_back(cv::Mat(face.size(), face.type(), cv::Scalar::all(0)));
        playFrom(writeVideo("leave", frames));
        for (int tick = 0; tick < 6; ++tick)
            w().processFrame();
        QCOMPARE(P::openVisits(w()).size(), 1);
        const int id = P::openVisits(w()).keys().first();
        P::exitTimeOutSeconds(w()) = 10;
        // Moves the last sighting back by 11 seconds instead of waiting, one more than the
        // time-out. It has to come after the six ticks, as a recognised face gets a new time on
        // each of them.
        P::lastSeen(w())[id] = std::time(nullptr) - 11;
        w().processFrame(); // an empty frame: nobody seen, the visit closes
        QVERIFY(P::openVisits(w()).isEmpty());
        QVERIFY(P::lastSeen(w()).isEmpty());
        QSqlQuery query;
        QVERIFY(query.exec("SELECT exit_time, neutral_count FROM logs"));
        QVERIFY(query.next());
        QVERIFY(!query.value(0).isNull());
        // Counted twice: on the enrolling fifth tick and on the recognising sixth.
        QCOMPARE(query.value(1).toInt(), 2);
    }

    void twoFacesInMegamind()
    {
        loadAllModels();
        cv::VideoCapture video(velmora::test::sharedMedia("Megamind.avi").toStdString());
        QVERIFY(video.isOpened());
        cv::Mat frame;
        int framesWithTwo = 0;
        // read() runs before the count is tested, so when a match ends the loop `frame` already
        // holds the next picture. That is why the faces to draw are looked for again below.
        for (int index = 0; video.read(frame) && framesWithTwo == 0; ++index) {
            const FaceAnalysisResult result = w().analyzeFaces(frame);
            QVERIFY(!result.abandonTick);
            // There is one entry per face found, also for faces that get no label.
            QCOMPARE(result.texts.size(), result.faces.rows);
            if (result.faces.rows == 2)
                ++framesWithTwo;
        }
        QVERIFY(framesWithTwo > 0);
        // No texts are passed, so any difference from the frame comes from marking the faces
        // alone.
        const cv::Mat drawn = w().drawFaceAnnotations(frame, w().analyzeFaces(frame).faces, {});
        QCOMPARE(drawn.size(), frame.size());
        // Works only because the drawing is returned as a separate picture; drawn into `frame`
        // itself, the difference would be 0.
        QVERIFY(cv::norm(drawn, frame, cv::NORM_L1) > 0);
    }
};

// The window and its boxes are widgets and need a full QApplication, which this macro creates.
QTEST_MAIN(TestFaceStage)
#include "tst_facestage.moc"
