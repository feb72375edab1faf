// Recognition on footage whose people are known: Megamind.avi and vtest.avi with their
// hand-made ground truth, and sequences made from the still pictures, each played from an
// empty face store through the window's face stage. With the published recogniser and
// expression network when they were fetched; with the stand-ins otherwise, which shows
// the mechanics run and measures nothing about recognition.
#include <QFileInfo>

#include <cstdio>
#include <cstdlib>

#include "bench/benchcommon.h"
#include "bench/recognitiondriver.h"
#include "realmodels.h"

namespace velmora::bench {

namespace {

using namespace velmora::recognition;

// Frame numbers count from 0, so a negative one stands for an event that never happened and is
// shown as a dash.
QString frameText(int frame)
{
    return frame < 0 ? QStringLiteral("–") : QString::number(frame);
}

QString goal(bool held)
{
    return held ? QStringLiteral("yes") : QStringLiteral("**no**");
}

} // namespace

// Chooses the networks, gathers the footage, then plays and scores it piece by piece into two
// tables, one row per footage and one per person. Footage that cannot be loaded or played is
// reported and passed over; the rest still runs.
void runRecognitionBench(const Options &options, Report &report)
{
    report.heading("Recognition on real footage");
    using velmora::test::RealModel;
    const RealModel detector = velmora::test::realModel(kYuNet);
    const RealModel recogniser = velmora::test::realModel(kSFace);
    const RealModel expression = velmora::test::realModel(kFer);
    const bool real = detector.state == RealModel::State::Present && recogniser.state == RealModel::State::Present
                      && expression.state == RealModel::State::Present;
    ModelFiles models;
    // Chosen apart from the other two: the fetched detector if there is one, otherwise the shared
    // copy of the same network.
    models.detector = detector.state == RealModel::State::Present ? detector.path : sharedModel(kYuNet);
    if (real) {
        models.recogniser = recogniser.path;
        models.expression = expression.path;
        report.paragraph(QStringLiteral("Networks: the published detector, recogniser and expression network (%1, %2).")
                             .arg(recogniser.path, expression.path));
    } else {
        models.recogniser = standinDir() + "/" + kSFace;
        models.expression = standinDir() + "/" + kFer;
        QStringList why;
        // Collects a reason for each of these two networks that was refused or failed; one that is
        // present, or in another state, adds nothing to the list.
        for (const auto &[name, model] : {std::pair<QString, RealModel>{kSFace, recogniser}, {kFer, expression}}) {
            if (model.state == RealModel::State::RefusedByHub)
                why << QStringLiteral("%1: the model hub answered \"%2\"").arg(name, model.detail);
            else if (model.state == RealModel::State::Failed)
                why << QStringLiteral("%1: %2").arg(name, model.detail);
        }
        report.paragraph(QStringLiteral("**Real networks: not measured:** %1.").arg(why.join("; ")));
        report.paragraph(QStringLiteral("**stand-ins: mechanics only, not a measure of recognition** (the real "
                                        "YuNet, the light stand-in recogniser and expression network of "
                                        "tools/STANDINS.md)."));
        if (!QFileInfo::exists(models.recogniser)) {
            report.paragraph("skipped: stand-in models missing (build target velmora_standins)");
            return;
        }
    }

    Thresholds thresholds;
    // Taken from the options and printed again in the description below, so a report states the
    // thresholds its figures were measured with.
    thresholds.recognition = options.recognitionThreshold;
    thresholds.pending = options.pendingThreshold;
    thresholds.samples = options.enrolmentFrames;

    // Smoke: the start of Megamind and of one sequence, enough for an enrolment.
    const int videoFrames = options.smoke ? 20 : 0;
    const int sequenceFrames = options.smoke ? 12 : 120;
    std::vector<std::unique_ptr<Footage>> footages;
    QStringList problems;
    for (const auto &[video, truth] :
         {std::pair<QString, QString>{"Megamind.avi", "megamind.json"}, {"vtest.avi", "vtest.json"}}) {
        if (options.smoke && video != QLatin1String("Megamind.avi"))
            continue;
        QString error;
        // Gives no footage when the video or its ground truth cannot be used; the error text is
        // then kept for the report and the loop goes on to the next video.
        auto footage = videoFootage(sharedMedia(video),
                                    QStringLiteral(VELMORA_SOURCE_DIR "/tests/data/groundtruth/") + truth, &error);
        if (footage)
            footages.push_back(std::move(footage));
        else
            problems << error;
    }
    {
        QString error;
        // The still pictures are looked for in the folder that holds messi5.jpg. The detector
        // chosen above is passed in as well, so the models have to be settled before this call.
        auto sequences =
            madeSequences(models.detector, QFileInfo(sharedMedia("messi5.jpg")).path(), sequenceFrames, &error);
        // An error here does not discard the sequences that were made: the loop below still takes
        // them.
        if (!error.isEmpty())
            problems << error;
        for (auto &sequence : sequences) {
            // A smoke run adds just this sequence to Megamind. If Megamind could not be loaded the
            // list is still empty, so the first sequence is taken whatever its name and there is
            // something to play.
            if (options.smoke && !footages.empty() && sequence->name != QLatin1String("astronaut moving"))
                continue;
            footages.push_back(std::move(sequence));
        }
    }

    report.paragraph(
        QStringLiteral("Each video or sequence is played once from an empty face store through a fresh main "
                       "window's face stage (the change queue drained, faces detected, identified, observed and "
                       "enrolled, visits checked, as in the tick), with recognition threshold %1, pending-sample "
                       "threshold %2 and %3 samples to enrol. A face the stage reports is matched to a "
                       "ground-truth box of its frame by IoU (0.5 on the videos, 0.3 on the sequences); an "
                       "identity belongs to the person it was given to most often. \"identities\" per person: "
                       "goal 1 when the face is at least 112 × 112 px on enough frames to be enrolled, 0 "
                       "otherwise; \"recognised\": share of the person's boxes of at least 112 px after the frame "
                       "of its enrolment that got one of its identities (goal ≥ 95 %; on the sequences a frame "
                       "where the detector misses the face counts as not recognised); \"false matches\": faces "
                       "given an identity that is mostly another's (goal 0); \"non-faces enrolled\": identities "
                       "mostly on boxes that are not faces (goal 0). Ground truth: tests/data/groundtruth "
                       "(videos, labelled by hand) and by construction (sequences)%4.")
            .arg(thresholds.recognition)
            .arg(thresholds.pending)
            .arg(thresholds.samples)
            .arg(options.smoke ? QStringLiteral("; smoke: the first %1 frames of Megamind.avi and %2 of "
                                                "one sequence, figures meaningless")
                                     .arg(videoFrames)
                                     .arg(sequenceFrames)
                               : QString()));
    for (const QString &problem : problems)
        report.paragraph("skipped: " + problem);

    Table summary({"footage", "frames", "ms per frame", "faces stored", "false matches", "non-faces enrolled",
                   "identities on unlabelled boxes", "goals held"});
    Table people({"footage", "person", "frames seen", "of them ≥ 112 px", "identities", "first seen", "first ≥ 112 px",
                  "enrolled at", "frames to enrolment", "recognised ≥ 112 px after", "share"});
    for (const auto &footage : footages) {
        std::fprintf(stderr, "recognition: %s ...\n", qPrintable(footage->name));
        // Videos are told from made sequences by the ending of their name, so a sequence must not
        // be named like an .avi file. The frame limit is applied to videos alone.
        const bool isVideo = footage->name.endsWith(QLatin1String(".avi"));
        const FootageScore score =
            runFootage(*footage, models, thresholds, isVideo ? videoFrames : 0, scratchDir("recognition"));
        // Footage that could not be scored gets a short row with the reason and no figures, so a
        // failed run does not pass for a perfect score of zeros.
        if (!score.problem.isEmpty()) {
            summary.add({footage->name, "skipped: " + score.problem});
            continue;
        }
        // Starts from the two goals that concern the footage as a whole; each person below can
        // then only turn it to false.
        bool held = score.falseMatches == 0 && score.nonFacesEnrolled == 0;
        for (const PersonScore &p : score.people) {
            const int wanted = p.enrolmentExpected ? 1 : 0;
            // The share counts only for a person who should be enrolled and has large boxes after
            // enrolment; with none there is nothing to judge and the goal holds. A share of 0.96
            // passes, 0.94 does not.
            const bool shareHeld = !p.enrolmentExpected || p.laterLarge == 0 || p.recognisedShare() >= 0.95;
            // The number of identities has to match exactly: two for one person fail the goal just
            // as none do, and so does one for a person whose face is too small to be enrolled.
            held = held && p.identities == wanted && shareHeld;
            // The cells follow the headings of the people table. The frames to enrolment need both
            // ends: first seen at 12 and enrolled at 40 gives 28, and a dash if either never
            // happened.
            people.add({footage->name, p.person, QString::number(p.framesSeen), QString::number(p.framesLarge),
                        QStringLiteral("%1 (goal %2)").arg(p.identities).arg(wanted), frameText(p.firstFrame),
                        frameText(p.firstLargeFrame), frameText(p.enrolledFrame),
                        p.enrolledFrame >= 0 && p.firstFrame >= 0 ? QString::number(p.enrolledFrame - p.firstFrame)
                                                                  : QStringLiteral("–"),
                        QStringLiteral("%1 of %2").arg(p.laterRecognised).arg(p.laterLarge),
                        p.laterLarge > 0 ? fmt(100.0 * p.recognisedShare(), 1) + " %" : QStringLiteral("–")});
            // The figure's name joins footage and person, with spaces turned into hyphens:
            // "astronaut moving" becomes "astronaut-moving". Renaming either one starts a new
            // figure as far as a comparison by name goes.
            QString key = footage->name + "/" + p.person;
            key.replace(' ', '-');
            // Lower is better, as the comparison script reads every figure.
            report.figure("recognition_identities_off_goal/" + key, std::abs(p.identities - wanted));
            // The part missed, so a share of 0.97 is reported as 0.03. Without large boxes after
            // enrolment there is no share, and the figure is left out rather than given as 0.
            if (p.laterLarge > 0)
                report.figure("recognition_missed_share/" + key, 1.0 - p.recognisedShare());
        }
        summary.add({footage->name, QString::number(score.frames), fmt(score.msPerFrame, 1),
                     QString::number(score.storedFaces), QString::number(score.falseMatches),
                     QString::number(score.nonFacesEnrolled), QString::number(score.unlabelledIdentities),
                     real ? goal(held) : QStringLiteral("– (stand-ins)")});
        // A second key, without a person, because false matches are counted over the whole
        // footage.
        QString key = footage->name;
        key.replace(' ', '-');
        report.figure("recognition_false_matches/" + key, score.falseMatches);
    }
    report.table(summary);
    report.table(people);
}

} // namespace velmora::bench
