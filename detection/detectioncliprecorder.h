#pragma once

#include <QString>

#include <opencv2/core.hpp>

#include <functional>

#include "video/compressedframe.h"
#include "video/framepacer.h"
#include "video/pretriggerbuffer.h"
#include "video/threadedvideowriter.h"

// Recording on detection: one clip file per episode (a trigger, then the buffer frames
// after the last one), reaching back to the frames before the trigger, placed in real
// time for a live source, filled with a "No signal" picture through an outage, and
// optionally parked open so that the next episode goes on in the same file. Failures
// come back as values; showing them is the caller's business.
class DetectionClipRecorder
{
public:
    // A source that does not know its rate (0, or NaN from some back ends) is recorded
    // at the pacer's fallback rate.
    static double clipFps(double sourceFps) { return sourceFps > 0.0 ? sourceFps : FramePacer::kFallbackFps; }

    struct Settings
    {
        bool armed = false;      // detection on and recording on detection on
        int preSeconds = 0;      // kept before a trigger; 0 keeps none
        int bufferFrames = 30;   // written after the last trigger of an episode
        bool fewerFiles = false; // an ended episode's file waits for the next one
        unsigned maxFrames = 0;  // a parked file takes episodes up to this many frames
        QString folder;
        QString videoFormat;
        bool live = false;      // frames placed by capture time
        double sourceFps = 0.0; // the rate a file's frames are counted at before a trigger
    };

    // What the source gives a new clip; error is set when it cannot give one.
    struct Format
    {
        double fps = 0.0;
        cv::Size size;
        QString error;
    };
    using FormatProvider = std::function<Format()>;
    // The last picture of a clip marked "No signal", compressed.
    using NoSignalMaker = std::function<CompressedFrame(const cv::Mat &last)>;

    enum class Event { None, Opened, OpenFailed, Closed };
    struct Outcome
    {
        Event event = Event::None;
        QString path;    // the clip's file
        QString message; // why it failed, when the source could say
    };

    void setSettings(const Settings &settings) { cfg = settings; }
    const Settings &settings() const { return cfg; }
    void setFormatProvider(FormatProvider provider) { formatOf = std::move(provider); }
    void setNoSignalMaker(NoSignalMaker maker) { noSignalOf = std::move(maker); }

    // One frame of the source; objectsTriggered when the tracker let a trigger through.
    Outcome onFrame(const cv::Mat &frame, qint64 captureMs, bool objectsTriggered);
    // A tick without a frame from a live source: the running episode's slots up to nowMs.
    Outcome fillOutage(qint64 nowMs);
    // Opens a new clip file now (also a parked one's successor).
    Outcome open();
    // Ends the episode and the file, whatever is pending.
    Outcome close();

    // The clip's state, also reached by the window under its own names.
    ThreadedVideoWriter &writer() { return clipWriter; }
    bool &recording() { return episodeRunning; }
    int &countdown() { return framesToGo; }
    int &framesWritten() { return written; }
    PreTriggerBuffer &preTrigger() { return ring; }
    FramePacer &pacer() { return clipPacer; }
    cv::Size &frameSize() { return clipSize; }
    QString &clipPath() { return path; }
    bool &closing() { return closePending; }
    bool isOpen() const { return clipWriter.isOpened(); }

private:
    bool releaseIfCaughtUp(bool force);
    void writePreTriggerFrames(bool parkedFile, long long triggerSequence, qint64 captureMs);
    void dropRepeats();

    Settings cfg;
    FormatProvider formatOf;
    NoSignalMaker noSignalOf;

    ThreadedVideoWriter clipWriter;
    bool episodeRunning = false;
    int framesToGo = 0;
    int written = 0;
    cv::Size clipSize;    // the size the writer was opened with
    QString path;         // the file the writer was last opened on
    FramePacer clipPacer; // a live source's clip, in real time
    cv::Mat lastFrame;    // what a repeat writes again
    PreTriggerBuffer ring;
    long long lastSequence = -1; // the ring's number of the newest frame in the clip
    // While the writer still has buffered frames to write, the clip gets the frames
    // compressed too (the tick never waits for the backlog).
    CompressedFrame lastCompressed;
    bool closePending = false;
    CompressedFrame noSignal;
    bool failureReported = false; // a writer that keeps failing is reported once
};
