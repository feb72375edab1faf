#pragma once

#include <QString>
#include <QStringList>

#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

#include <map>
#include <memory>
#include <vector>

// Recognition measured on footage whose people are known: the window's own face stage
// plays a video or a made sequence from an empty face store, and every face it identifies
// is held against the ground truth. Used by the benchmark and by the real-footage test.
namespace velmora::recognition {

inline const QString kNotAFace = QStringLiteral("not-a-face");

struct TruthBox
{
    cv::Rect2f box;
    QString label;      // a person id, or kNotAFace
    float score = 1.0f; // the detector's, when the box came from it
};

// Boxes of known faces per frame, from a file of tests/data/groundtruth or made with a
// sequence. A detection takes the label of the box it overlaps best, by IoU.
struct GroundTruth
{
    QString video;
    cv::Size size;
    int frames = 0;
    QString made;          // how the boxes were found and labelled
    QStringList people;    // person ids, kNotAFace left out
    int firstLabelled = 0; // frames in [first, last] have every face box labelled
    int lastLabelled = -1;
    double matchIoU = 0.5;
    std::map<int, std::vector<TruthBox>> boxes; // by frame

    static GroundTruth load(const QString &path, QString *error);
    bool labelled(int frame) const { return frame >= firstLabelled && frame <= lastLabelled; }
    const std::vector<TruthBox> &at(int frame) const;
};

// Frames, read one after the other from the first, with their ground truth.
class Footage
{
public:
    virtual ~Footage() = default;
    virtual bool next(cv::Mat &frame) = 0;
    QString name;
    QString description;
    GroundTruth truth;
};

// A test video and its hand-made ground truth.
std::unique_ptr<Footage> videoFootage(const QString &videoPath, const QString &truthPath, QString *error);

// Sequences made from the still test pictures, 1280 x 720: astronaut.png alone, Messi's
// face (upscaled) alone, and the two taking turns. Each face moves across the frame,
// turns a little (rotation, perspective), changes size (0.7 to 1.5 times) and light
// (±30 %). The same frames on every run; truth by construction. `frames` per sequence.
std::vector<std::unique_ptr<Footage>> madeSequences(const QString &detectorModel, const QString &testData, int frames,
                                                    QString *error);

// The three face networks the window loads, by path.
struct ModelFiles
{
    QString detector;
    QString recogniser;
    QString expression;
};

// The engine's numbers, overridable for trying others.
struct Thresholds
{
    float recognition = 0.7f;
    float pending = 0.95f;
    int samples = 5;
};

struct PersonScore
{
    QString person;
    int framesSeen = 0;  // frames with a box of the person
    int framesLarge = 0; // of them with the box at least 112 x 112
    int identities = 0;  // face ids whose boxes are mostly this person's
    int firstFrame = -1; // first box of the person
    int firstLargeFrame = -1;
    int enrolledFrame = -1;         // first frame one of its identities was given
    int laterLarge = 0;             // boxes of at least 112 px after that frame
    int laterRecognised = 0;        // ... on which the face got one of the person's identities
    bool enrolmentExpected = false; // large on as many frames as enrolment takes, or more
    double recognisedShare() const { return laterLarge > 0 ? double(laterRecognised) / laterLarge : 0.0; }
};

struct FootageScore
{
    QString name;
    int frames = 0;
    std::vector<PersonScore> people;
    int falseMatches = 0;         // faces given an identity that is mostly someone else's
    int nonFacesEnrolled = 0;     // identities mostly on boxes that are not faces
    int unlabelledIdentities = 0; // identities never given to a labelled box
    int storedFaces = 0;          // rows in the face store afterwards
    int abandonedTicks = 0;
    double msPerFrame = 0.0;
    QString problem; // empty when the run happened
    const PersonScore *person(const QString &id) const;
};

// One face the stage reported: its frame, the detector's box and the identity given
// (-1 for none).
struct FaceSeen
{
    int frame = 0;
    cv::Rect2f box;
    int faceId = -1;
};

// Holds what the stage reported over `frames` frames against the truth. `samples` is
// how many frames a face must be large on to be expected enrolled.
FootageScore scoreFootage(const GroundTruth &truth, const std::vector<FaceSeen> &seen, int frames, int samples);

// Plays up to `maxFrames` frames (all when 0) through a fresh main window's face stage:
// an empty store, the change queue drained, the faces analysed and the visits checked as
// the tick does, with the face analysis settings on. `workDir` is emptied and used for
// the model links and the face images.
FootageScore runFootage(Footage &footage, const ModelFiles &models, const Thresholds &thresholds, int maxFrames,
                        const QString &workDir);

} // namespace velmora::recognition
