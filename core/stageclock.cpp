/*
 * Hands over the timing figures gathered by enter() and leave(), and gives each stage a readable
 * label.
 */
#include "core/stageclock.h"

namespace velmora {

StageClock::Sample StageClock::take()
{
    Sample taken = current;
    // Only the figures are cleared. The stack and depth stay, so timers still open can leave() as
    // usual.
    current = Sample();
    // A stage still open goes on from here in the next sample.
    markNs = nowNs();
    return taken;
}

const char *StageClock::name(Stage stage)
{
    // Without a default label, compilers that check enum switches can warn about a stage added
    // without a name.
    switch (stage) {
    case Stage::Acquire:
        return "acquire";
    case Stage::TakeFrame:
        return "take frame";
    case Stage::Rotate:
        return "rotate";
    case Stage::ChangeQueue:
        return "change queue";
    case Stage::FaceDetect:
        return "face detect";
    case Stage::Recognise:
        return "recognise";
    case Stage::GalleryMatch:
        return "gallery match";
    case Stage::Identify:
        return "identify, pending faces, enrolment";
    case Stage::Expression:
        return "expression";
    case Stage::ObjectDetect:
        return "object detect";
    case Stage::DecodeNms:
        return "decode/NMS";
    case Stage::TrackGate:
        return "tracking and gate";
    case Stage::Drawing:
        return "drawing";
    case Stage::TimeStamp:
        return "time stamp";
    case Stage::Visits:
        return "visit time-out";
    case Stage::ManualWrite:
        return "manual write";
    case Stage::ClipWrite:
        return "clip write";
    case Stage::Reactions:
        return "reactions";
    case Stage::ColourConvert:
        return "colour conversion";
    case Stage::Display:
        return "display";
    case Stage::Forward:
        return "forward passes";
    case Stage::Count:
        break;
    }
    return "?";
}

} // namespace velmora
