/*
 * Plays frames with known faces through a main window built for the run and scores the identities
 * it hands out. Frames come either from a video with a JSON truth file or from still face pictures
 * warped along a computed path, and both kinds are read through the same Footage interface.
 * runFootage prepares the folder, settings and face store first, then builds the window, feeds it
 * the frames and collects one record per detected face. scoreFootage works on those records alone:
 * it matches boxes frame by frame, names an owner for each identity, then counts per person.
 */
#include "bench/recognitiondriver.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>
#include <QSqlQuery>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>

#include "bench/benchprobe.h"
#include "faces/yunetdetector.h"
#include "settings/configstore.h"

using P = MainWindowProbe;

namespace velmora::recognition {

namespace {

// Shared area over covered area. Two 100 x 100 boxes shifted sideways by 50 share 5000 of 15000,
// which gives 0.33: a match at the made sequences' limit of 0.3, none at the default 0.5. Boxes
// that don't meet give 0, and the test on the union keeps two empty boxes from dividing by zero.
double iou(const cv::Rect2f &a, const cv::Rect2f &b)
{
    const float inter = (a & b).area();
    const float uni = a.area() + b.area() - inter;
    return uni > 0.0f ? double(inter / uni) : 0.0;
}

bool large(const cv::Rect2f &box)
{
    // The size the engine asks of a face before it observes it for enrolment.
    return box.width >= 112.0f && box.height >= 112.0f;
}

class VideoFootage : public Footage
{
public:
    bool next(cv::Mat &frame) override { return capture.read(frame) && !frame.empty(); }
    cv::VideoCapture capture;
};

// ---- made sequences ----

constexpr double kPi = 3.14159265358979323846;
const cv::Size kCanvas(1280, 720);
constexpr int kTileSide = 408;
constexpr float kFaceHeight = 170.0f; // of the face box at scale 1

struct FacePicture
{
    QString person;
    cv::Mat tile;    // kTileSide square around the face
    cv::Rect2f face; // the detector's box in the tile
};

// Cuts a square tile in which the face is centred and 170 px tall, whatever its size in the
// picture. Returns false for an unreadable picture or one without a face, and then leaves `out`
// untouched.
bool facePicture(YuNetDetector &detector, const cv::Mat &image, const QString &person, FacePicture &out)
{
    if (image.empty())
        return false;
    detector.setInputSize(image.size());
    cv::Mat faces;
    detector.detect(image, faces);
    int best = -1;
    // Column 14 of a detector row is the score, columns 0 to 3 are x, y, width and height. The row
    // with the highest score wins, and the first one on a tie.
    for (int i = 0; i < faces.rows; ++i) {
        if (best < 0 || faces.at<float>(i, 14) > faces.at<float>(best, 14))
            best = i;
    }
    if (best < 0)
        return false;
    const float *row = faces.ptr<float>(best);
    // The matrix scales by s and moves the face centre to (204, 204), the middle of the tile. A
    // face 40 px tall gets s = 4.25, and its box in the tile runs from y = 119 to 289. Where the
    // tile reaches past the picture, the picture's edge pixels are repeated.
    const double s = kFaceHeight / row[3];
    const double cx = row[0] + row[2] / 2.0, cy = row[1] + row[3] / 2.0;
    const double half = kTileSide / 2.0;
    const cv::Mat m = (cv::Mat_<double>(2, 3) << s, 0, half - cx * s, 0, s, half - cy * s);
    cv::warpAffine(image, out.tile, m, cv::Size(kTileSide, kTileSide), cv::INTER_CUBIC, cv::BORDER_REPLICATE);
    out.face = cv::Rect2f(float(half - row[2] * s / 2.0), float(half - row[3] * s / 2.0), float(row[2] * s),
                          float(row[3] * s));
    out.person = person;
    return true;
}

// Where a face is on frame t (0 to 1) of its pass: the tile's homography onto the canvas
// and the light of the whole frame.
struct Pose
{
    cv::Matx33d homography;
    double gain = 1.0;
};

// At t = 0 and t = 1 the scale is 1.1 and the tile is neither turned nor tilted, so it reaches 224
// px from its centre. The path starts and ends 230 px from the canvas sides, which keeps the tile
// inside them there. In between it may be larger, and the warp cuts off what leaves the canvas.
Pose poseAt(double t, bool leftToRight)
{
    const double cx = leftToRight ? 230.0 + 820.0 * t : 1050.0 - 820.0 * t;
    const double cy = 360.0 + 70.0 * std::sin(2.0 * kPi * t);
    const double scale = 1.1 + 0.4 * std::sin(2.0 * kPi * 1.5 * t);           // 0.7 to 1.5
    const double angle = (8.0 * std::sin(2.0 * kPi * 2.0 * t)) * kPi / 180.0; // ±8°
    const double yaw = 0.12 * std::sin(2.0 * kPi * t);                        // one side nearer
    const double half = kTileSide / 2.0;
    const cv::Matx33d toCentre(1, 0, -half, 0, 1, -half, 0, 0, 1);
    // The bottom row makes the divisor depend on x: at yaw 0.12 it is 0.88 at the tile's left edge
    // and 1.12 at its right, so the left side comes out larger. This only works while the tile's
    // centre is the origin.
    const cv::Matx33d perspective(1, 0, 0, 0, 1, 0, yaw / half, 0, 1);
    const double c = std::cos(angle) * scale, s = std::sin(angle) * scale;
    const cv::Matx33d rotateScale(c, -s, 0, s, c, 0, 0, 0, 1);
    const cv::Matx33d place(1, 0, cx, 0, 1, cy, 0, 0, 1);
    Pose pose;
    // Applied from right to left: centre the tile on the origin, tilt it, turn and scale it, then
    // move it to (cx, cy). Rotation and scaling act about the origin, so placing the tile earlier
    // would swing it round the canvas corner.
    pose.homography = place * rotateScale * perspective * toCentre;
    pose.gain = 1.0 + 0.3 * std::sin(2.0 * kPi * 2.5 * t + 1.0); // ±30 %
    return pose;
}

cv::Rect2f mapBox(const cv::Matx33d &h, const cv::Rect2f &box)
{
    // All four corners are mapped because after a rotation or tilt any of them can be the
    // outermost. The result is the upright box in whole pixels that encloses them, so it is
    // somewhat larger than a turned face, and it isn't cut to the canvas.
    std::vector<cv::Point2f> corners{{box.x, box.y},
                                     {box.x + box.width, box.y},
                                     {box.x, box.y + box.height},
                                     {box.x + box.width, box.y + box.height}};
    std::vector<cv::Point2f> mapped;
    cv::perspectiveTransform(corners, mapped, cv::Mat(h));
    return cv::boundingRect(mapped);
}

// A fixed background: a grey ramp with a few muted blocks, the same on every frame.
cv::Mat background()
{
    cv::Mat canvas(kCanvas, CV_8UC3);
    for (int y = 0; y < canvas.rows; ++y)
        canvas.row(y).setTo(cv::Scalar::all(70 + 60 * y / canvas.rows));
    // The fixed seed gives each call the same blocks. A block may start at x = 1179 and be up to
    // 219 px wide, hence the intersection with the canvas below.
    cv::RNG rng(20250314);
    for (int k = 0; k < 14; ++k) {
        const cv::Rect block(rng.uniform(0, 1180), rng.uniform(0, 640), rng.uniform(40, 220), rng.uniform(30, 160));
        cv::rectangle(canvas, block & cv::Rect(cv::Point(), kCanvas),
                      cv::Scalar(rng.uniform(50, 170), rng.uniform(50, 170), rng.uniform(50, 170)), cv::FILLED);
    }
    return canvas;
}

class SequenceFootage : public Footage
{
public:
    // The passes in order: which picture, how many frames, which way it moves.
    struct Pass
    {
        int picture = 0;
        int frames = 0;
        bool leftToRight = true;
    };

    SequenceFootage(std::vector<FacePicture> pictures, std::vector<Pass> passes)
        : pictures(std::move(pictures))
        , passes(std::move(passes))
        , backdrop(background())
    {
        // The truth for the whole sequence is worked out here, before any frame is drawn. The
        // position in the pass must be computed exactly as in next(), or boxes and pictures drift
        // apart. `this->` is needed because the parameters have the same names and have already
        // been moved from.
        int frame = 0;
        for (const Pass &pass : this->passes) {
            for (int i = 0; i < pass.frames; ++i, ++frame) {
                // Dividing by frames - 1 puts the last frame at t = 1: five frames give 0, 0.25,
                // 0.5, 0.75 and 1. A pass of one frame stays at t = 0 instead of dividing by zero.
                const Pose pose = poseAt(pass.frames > 1 ? double(i) / (pass.frames - 1) : 0.0, pass.leftToRight);
                const FacePicture &picture = this->pictures[size_t(pass.picture)];
                truth.boxes[frame].push_back({mapBox(pose.homography, picture.face), picture.person});
            }
            if (!truth.people.contains(this->pictures[size_t(pass.picture)].person))
                truth.people << this->pictures[size_t(pass.picture)].person;
        }
        truth.frames = frame;
        truth.size = kCanvas;
        truth.firstLabelled = 0;
        truth.lastLabelled = frame - 1;
        // The detector's box of a turned face is not the turned box: a looser match.
        truth.matchIoU = 0.3;
        truth.made = QStringLiteral("by construction: the face box found in the still picture, carried through the "
                                    "same homography as the picture");
    }

    bool next(cv::Mat &frame) override
    {
        // Finds the pass that holds the current frame by adding up the lengths before it. With two
        // passes of 50 frames, frame 60 is frame 10 of the second. Passes of zero frames are
        // stepped over, and after the last pass each further call returns false.
        int start = 0;
        for (const Pass &pass : passes) {
            if (current < start + pass.frames) {
                const int i = current - start;
                const Pose pose = poseAt(pass.frames > 1 ? double(i) / (pass.frames - 1) : 0.0, pass.leftToRight);
                const FacePicture &picture = pictures[size_t(pass.picture)];
                frame = backdrop.clone();
                cv::Mat warped, mask;
                cv::warpPerspective(picture.tile, warped, cv::Mat(pose.homography), kCanvas, cv::INTER_LINEAR);
                // The warped tile is black outside its outline, so a mask warped the same way
                // decides which pixels replace the backdrop. Nearest-neighbour sampling keeps the
                // mask at 0 or 255.
                cv::warpPerspective(cv::Mat(picture.tile.size(), CV_8UC1, cv::Scalar(255)), mask,
                                    cv::Mat(pose.homography), kCanvas, cv::INTER_NEAREST);
                warped.copyTo(frame, mask);
                // Applied after the tile is pasted, so face and backdrop brighten and darken
                // together. Values above 255 saturate.
                frame.convertTo(frame, -1, pose.gain, 0.0);
                ++current;
                return true;
            }
            start += pass.frames;
        }
        return false;
    }

private:
    std::vector<FacePicture> pictures;
    std::vector<Pass> passes;
    cv::Mat backdrop;
    int current = 0;
};

} // namespace

const std::vector<TruthBox> &GroundTruth::at(int frame) const
{
    // A frame without boxes gets this shared empty list, so the method can return a reference
    // without adding an entry to the map.
    static const std::vector<TruthBox> none;
    const auto it = boxes.find(frame);
    return it == boxes.end() ? none : it->second;
}

GroundTruth GroundTruth::load(const QString &path, QString *error)
{
    GroundTruth truth;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = path + ": " + file.errorString();
        return truth;
    }
    QJsonParseError parseError;
    const QJsonObject doc = QJsonDocument::fromJson(file.readAll(), &parseError).object();
    if (parseError.error != QJsonParseError::NoError) {
        *error = path + ": " + parseError.errorString();
        return truth;
    }
    truth.video = doc.value("video").toString();
    const QJsonArray size = doc.value("size").toArray();
    truth.size = cv::Size(size.at(0).toInt(), size.at(1).toInt());
    truth.frames = doc.value("frames").toInt();
    truth.made = doc.value("made").toString();
    for (const QString &person : doc.value("people").toObject().keys()) {
        if (person != kNotAFace)
            truth.people << person;
    }
    // P2 before P10 (QCollator's numeric mode needs ICU).
    const auto split = [](const QString &id) {
        // Splits an id into its text and its trailing number: "P10" becomes ("P", 10) and sorts
        // after ("P", 2). An id without trailing digits gets the number 0.
        int digits = int(id.size());
        while (digits > 0 && id.at(digits - 1).isDigit())
            --digits;
        return std::make_pair(id.left(digits), id.mid(digits).toInt());
    };
    std::sort(truth.people.begin(), truth.people.end(),
              [&split](const QString &a, const QString &b) { return split(a) < split(b); });
    const QJsonArray labelled = doc.value("labelledFrames").toArray();
    truth.firstLabelled = labelled.at(0).toInt();
    truth.lastLabelled = labelled.at(1).toInt();
    truth.matchIoU = doc.value("matchIoU").toDouble(0.5);
    for (const QJsonValue &value : doc.value("boxes").toArray()) {
        const QJsonArray b = value.toArray();
        // An entry is [frame, x, y, width, height, label, score], and the score may be left out,
        // which gives 1. Entries for the same frame add up in file order, and that position is the
        // truth index used in scoring.
        truth.boxes[b.at(0).toInt()].push_back({cv::Rect2f(float(b.at(1).toDouble()), float(b.at(2).toDouble()),
                                                           float(b.at(3).toDouble()), float(b.at(4).toDouble())),
                                                b.at(5).toString(), float(b.at(6).toDouble(1.0))});
    }
    if (truth.frames <= 0 || truth.boxes.empty())
        *error = path + ": no frames or no boxes";
    return truth;
}

std::unique_ptr<Footage> videoFootage(const QString &videoPath, const QString &truthPath, QString *error)
{
    auto footage = std::make_unique<VideoFootage>();
    // Success is judged by the error text alone, so the caller must pass in an empty string: text
    // left from an earlier call would count as a failure here.
    footage->truth = GroundTruth::load(truthPath, error);
    if (!error->isEmpty())
        return nullptr;
    footage->name = QFileInfo(videoPath).fileName();
    footage->description = footage->truth.made;
    if (!footage->capture.open(videoPath.toStdString(), cv::CAP_FFMPEG)) {
        *error = "cannot open " + videoPath;
        return nullptr;
    }
    return footage;
}

std::vector<std::unique_ptr<Footage>> madeSequences(const QString &detectorModel, const QString &testData, int frames,
                                                    QString *error)
{
    std::vector<std::unique_ptr<Footage>> sequences;
    // The 320 x 320 input size is only a start: facePicture sets the size of each picture before
    // it detects.
    YuNetDetector detector(detectorModel.toStdString(), cv::Size(320, 320), 0.8f, 0.3f, 100, 0, 0);
    FacePicture astronaut, messi;
    if (!facePicture(detector, cv::imread((testData + "/astronaut.png").toStdString()), "astronaut", astronaut)
        || !facePicture(detector, cv::imread((testData + "/messi5.jpg").toStdString()), "messi", messi)) {
        *error = "no face found in astronaut.png or messi5.jpg";
        return sequences;
    }
    using Pass = SequenceFootage::Pass;
    const auto add = [&](const QString &name, const QString &description, std::vector<FacePicture> pictures,
                         std::vector<Pass> passes) {
        auto sequence = std::make_unique<SequenceFootage>(std::move(pictures), std::move(passes));
        sequence->name = name;
        sequence->description = description;
        sequences.push_back(std::move(sequence));
    };
    add("astronaut moving", "astronaut.png's face, 113 px tall in the picture, shown 170 px tall at scale 1",
        {astronaut}, {{0, frames, true}});
    add("messi moving", "messi5.jpg's face, 40 px tall in the picture, upscaled to 170 px tall at scale 1", {messi},
        {{0, frames, false}});
    // Four turns, each a full pass: the first two bring newcomers, the last two returns.
    const int turn = std::max(1, frames / 2);
    add("two taking turns", "the two faces above, one at a time, in turns of " + QString::number(turn) + " frames",
        {astronaut, messi}, {{0, turn, true}, {1, turn, false}, {0, turn, false}, {1, turn, true}});
    return sequences;
}

const PersonScore *FootageScore::person(const QString &id) const
{
    // The pointer leads into `people` and is valid only as long as the score lives and that list
    // isn't changed. An unknown id gives null.
    for (const PersonScore &p : people) {
        if (p.person == id)
            return &p;
    }
    return nullptr;
}

FootageScore runFootage(Footage &footage, const ModelFiles &models, const Thresholds &thresholds, int maxFrames,
                        const QString &workDir)
{
    FootageScore failed;
    failed.name = footage.name;
    int abandoned = 0;
    // Whatever workDir held is deleted, so it must be a folder kept for these runs. Emptying it
    // also matters for the links below, since QFile::link doesn't replace an existing name.
    QDir(workDir).removeRecursively();
    const QString modelDir = workDir + "/models";
    QDir().mkpath(modelDir);
    QDir().mkpath(workDir + "/faces");
    // The window looks its models up by bare name in the working directory first.
    const QList<QPair<QString, QString>> links{
        {models.detector, "face_detection_yunet_2023mar.onnx"},
        {models.recogniser, "face_recognition_sface_2021dec.onnx"},
        {models.expression, "facial_expression_recognition_mobilefacenet_2022july.onnx"}};
    for (const auto &link : links) {
        // The link target is made absolute because a relative one would be looked up from
        // modelDir, not from the current directory.
        if (!QFile::link(QFileInfo(link.first).absoluteFilePath(), modelDir + "/" + link.second)) {
            failed.problem = "cannot link " + link.first;
            return failed;
        }
    }
    {
        const auto settings = velmora::openSettings();
        // Drops every value in the store that openSettings opens, so the process must already be
        // using a configuration of its own. The recognition settings have to be in place before
        // the window is built.
        settings->clear();
        settings->setValue("Process/recognizeFace", true);
        settings->setValue("YOLO/enable", false);
        settings->setValue("Save/ImageFolder", workDir + "/faces");
        settings->setValue("Save/OutputFolder", workDir + "/out");
    }
    // An empty face store.
    const QString databaseFile = velmora::configDirectory() + "/faces.db";
    // SQLite keeps recent changes in the -wal file, with -shm as its index, so all three go
    // together. This has to happen before the window exists and opens the store.
    for (const char *suffix : {"", "-wal", "-shm"})
        QFile::remove(databaseFile + suffix);

    const QString previous = QDir::currentPath();
    // The current directory belongs to the whole process, so it is changed only while the window
    // is built and then put back.
    QDir::setCurrent(modelDir);
    auto window = std::make_unique<MainWindow>();
    QDir::setCurrent(previous);
    if (!P::hasFaceModels(*window)) {
        failed.problem = "face models not loaded";
        return failed;
    }
    P::recognitionThreshold(*window) = thresholds.recognition;
    P::pendingMatchThreshold(*window) = thresholds.pending;
    P::minPendingSamples(*window) = thresholds.samples;

    std::vector<FaceSeen> seen;
    QElapsedTimer timer;
    timer.start();
    cv::Mat frame;
    int frameIndex = 0;
    // The limit is tested before next(), so no frame beyond it is read. An abandoned tick still
    // advances frameIndex, because `continue` runs the loop's increment; otherwise later faces
    // would be held against the wrong truth frames.
    for (; (maxFrames <= 0 || frameIndex < maxFrames) && footage.next(frame); ++frameIndex) {
        // The tick's face stage, in its order.
        window->processRecognitionUpdateQueue();
        const FaceAnalysisResult result = window->analyzeFaces(frame);
        window->checkFaceExits();
        QApplication::processEvents();
        if (result.abandonTick) {
            ++abandoned;
            continue;
        }
        for (int row = 0; row < result.faces.rows; ++row) {
            const float *r = result.faces.ptr<float>(row);
            seen.push_back({frameIndex, cv::Rect2f(r[0], r[1], r[2], r[3]),
                            row < result.faceIds.size() ? result.faceIds[row] : -1});
        }
    }
    // Covers the entire loop, with reading or drawing the frames and the event processing, so
    // msPerFrame is more than the face stage alone.
    const double elapsedMs = double(timer.elapsed());
    int stored = 0;
    {
        // Uses the default database connection and runs while the window is still there. The block
        // ends the query before the window is torn down.
        QSqlQuery query;
        if (query.exec("SELECT COUNT(*) FROM faces") && query.next())
            stored = query.value(0).toInt();
    }
    window->stopCapture();
    window.reset();
    QApplication::processEvents();

    FootageScore score = scoreFootage(footage.truth, seen, frameIndex, thresholds.samples);
    score.name = footage.name;
    score.storedFaces = stored;
    score.abandonedTicks = abandoned;
    score.msPerFrame = frameIndex > 0 ? elapsedMs / frameIndex : 0.0;
    return score;
}

FootageScore scoreFootage(const GroundTruth &truth, const std::vector<FaceSeen> &faces, int frames, int samples)
{
    FootageScore score;
    score.frames = frames;
    // Each truth box goes to the face overlapping it best, once per frame.
    struct Seen
    {
        int frame;
        int faceId;
        int truth; // index into the frame's truth boxes, or -1
    };
    std::vector<Seen> seen;
    std::map<int, std::vector<bool>> taken;
    // Faces pick in the order they were reported: each takes the free box it overlaps most, from
    // matchIoU upwards, and that box is gone for the rest of the frame. A second detection of the
    // same face therefore stays at -1 unless another box fits.
    for (const FaceSeen &face : faces) {
        const std::vector<TruthBox> &boxes = truth.at(face.frame);
        std::vector<bool> &used = taken[face.frame];
        used.resize(boxes.size(), false);
        Seen s{face.frame, face.faceId, -1};
        double best = truth.matchIoU;
        for (size_t k = 0; k < boxes.size(); ++k) {
            const double o = iou(face.box, boxes[k].box);
            if (!used[k] && o >= best) {
                best = o;
                s.truth = int(k);
            }
        }
        if (s.truth >= 0)
            used[size_t(s.truth)] = true;
        seen.push_back(s);
    }

    // An identity belongs to the label it was given to most often.
    std::map<int, std::map<QString, int>> labelsOf;
    std::map<int, int> firstFrameOf;
    for (const Seen &s : seen) {
        if (s.faceId < 0)
            continue;
        // emplace keeps the first entry, so the faces must come in frame order, as runFootage
        // collects them. Frames outside the labelled range count here but not for the labels
        // below.
        firstFrameOf.emplace(s.faceId, s.frame);
        if (s.truth >= 0 && truth.labelled(s.frame))
            ++labelsOf[s.faceId][truth.at(s.frame)[size_t(s.truth)].label];
    }
    std::map<int, QString> owner;
    for (const auto &[id, first] : firstFrameOf) {
        const auto it = labelsOf.find(id);
        if (it == labelsOf.end()) {
            ++score.unlabelledIdentities;
            continue;
        }
        // On a tie max_element returns the first label in map order: three boxes each of P1 and P2
        // make P1 the owner.
        const auto most = std::max_element(it->second.begin(), it->second.end(),
                                           [](const auto &a, const auto &b) { return a.second < b.second; });
        owner[id] = most->first;
        if (most->first == kNotAFace)
            ++score.nonFacesEnrolled;
    }
    // If an identity was on P1 in ten frames and on P2 in two, P1 owns it and the two P2 frames
    // count as false matches. A box labelled kNotAFace counts as well when the owner is a person.
    for (const Seen &s : seen) {
        if (s.faceId >= 0 && s.truth >= 0 && truth.labelled(s.frame) && owner.count(s.faceId)
            && owner[s.faceId] != truth.at(s.frame)[size_t(s.truth)].label)
            ++score.falseMatches;
    }

    // Per person: when first seen, when first given an identity, and how often after.
    std::map<std::pair<int, int>, int> idOfTruth; // (frame, truth index) -> face id
    for (const Seen &s : seen) {
        if (s.truth >= 0)
            idOfTruth[{s.frame, s.truth}] = s.faceId;
    }
    for (const QString &person : truth.people) {
        PersonScore p;
        p.person = person;
        // A person can own several identities, for instance after being enrolled twice. Enrolment
        // then dates from the earliest of them.
        for (const auto &[id, who] : owner) {
            if (who == person) {
                ++p.identities;
                const int first = firstFrameOf[id];
                p.enrolledFrame = p.enrolledFrame < 0 ? first : std::min(p.enrolledFrame, first);
            }
        }
        // Stops at the last frame played, so a run cut short by maxFrames isn't charged with boxes
        // it never showed.
        for (int f = truth.firstLabelled; f <= std::min(truth.lastLabelled, frames - 1); ++f) {
            const std::vector<TruthBox> &boxes = truth.at(f);
            for (size_t k = 0; k < boxes.size(); ++k) {
                if (boxes[k].label != person)
                    continue;
                ++p.framesSeen;
                if (p.firstFrame < 0)
                    p.firstFrame = f;
                if (!large(boxes[k].box))
                    continue;
                ++p.framesLarge;
                if (p.firstLargeFrame < 0)
                    p.firstLargeFrame = f;
                // The enrolment frame itself is left out. If a person is enrolled at frame 12 and
                // large on frames 10 to 20, laterLarge is 8. A frame on which the detector missed
                // the face still counts there, and so lowers the recognised share.
                if (p.enrolledFrame >= 0 && f > p.enrolledFrame) {
                    ++p.laterLarge;
                    const auto it = idOfTruth.find({f, int(k)});
                    if (it != idOfTruth.end() && it->second >= 0 && owner.count(it->second)
                        && owner[it->second] == person)
                        ++p.laterRecognised;
                }
            }
        }
        p.enrolmentExpected = p.framesLarge >= samples;
        score.people.push_back(p);
    }
    return score;
}

} // namespace velmora::recognition
