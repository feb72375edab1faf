#pragma once

#include <QString>

#include <opencv2/core.hpp>

#include <functional>

#include "video/compressedframe.h"
#include "video/framepacer.h"
#include "video/threadedvideowriter.h"

// The user's own recording: one file after the other of at most maxFrames frames, the
// timeline running on across them; a live source's frames placed by capture time, an
// outage filled with a "No signal" picture, a change of frame size continued in a file
// of the new size, and a disk that fills up ending the recording while its file can
// still be finished. What the user must be told comes back as a value.
class ManualRecorder
{
public:
    struct Settings
    {
        QString folder;         // where the files go
        QString videoFormat;    // extension with its dot; picks the codec
        unsigned maxFrames = 0; // frames per file; 0 is no limit
        bool live = false;      // frames placed by capture time
    };

    // What the source gives a new file. The size (and error) only when asked for: a
    // screen is grabbed for it.
    struct Format
    {
        double fps = 0.0;
        cv::Size size;
        QString error;
    };
    using FormatProvider = std::function<Format(bool withSize)>;
    using NoSignalMaker = std::function<CompressedFrame(const cv::Mat &last)>;
    // Whether the disk holding `folder` can still take and finish a file of that size.
    using RoomCheck = std::function<bool(const QString &folder, const cv::Size &frameSize)>;
    // A steady clock in milliseconds, the one capture times are taken on.
    using Clock = std::function<qint64()>;

    // What one call did, for the window to show. A roll-over that succeeded only opens.
    struct Outcome
    {
        QString opened;  // the file opened last
        QString saved;   // the recording ended: its last file
        QString failure; // the text of the "Recording Failed" box
        bool any() const { return !opened.isEmpty() || !saved.isEmpty() || !failure.isEmpty(); }
    };

    static constexpr const char *kOpenFailedText = "Failed to open video file for recording.";
    static constexpr const char *kDiskFullText =
        "The disk is full. The recording was stopped; the frames recorded so far are saved.";

    ManualRecorder();

    void setSettings(const Settings &settings) { cfg = settings; }
    const Settings &settings() const { return cfg; }
    void setFormatProvider(FormatProvider provider) { formatOf = std::move(provider); }
    void setNoSignalMaker(NoSignalMaker maker) { noSignalOf = std::move(maker); }
    void setRoomCheck(RoomCheck check) { roomFor = std::move(check); }
    void setClock(Clock clock) { now = std::move(clock); }

    // Opens a file; an empty size is asked from the source.
    Outcome start(const cv::Size &frameSize = cv::Size());
    // The tick's frame (BGR, overlays drawn), with its capture time.
    Outcome writeFrame(const cv::Mat &frame, qint64 captureMs);
    // A tick without a frame: a live recording's slots up to now get "No signal".
    Outcome fillOutage();
    // Ends the recording; a live one lasts until now.
    Outcome stop();

    // The state, also reached by the window under its own names.
    bool &recording() { return isRecording; }
    ThreadedVideoWriter &writer() { return fileWriter; }
    int &frameCount() { return framesInFile; }
    QString &path() { return filePath; }
    FramePacer &pacer() { return timeline; }
    const cv::Size &frameSize() const { return fileSize; }

private:
    bool open(const cv::Size &knownSize, bool rollOver, Outcome &outcome);
    void finish(bool rollOver, Outcome &outcome);
    // False, with the recording stopped, when the disk is nearly full.
    bool hasRoom(const cv::Size &frameSize, Outcome &outcome);
    // After a frame counted: the next file once this one is full; false when it could not open.
    bool rollOverIfFull(const cv::Size &knownSize, Outcome &outcome);
    // False when the recording ended on the way (a failed roll-over).
    bool writeNoSignalSlots(int slotCount, Outcome &outcome);

    Settings cfg;
    FormatProvider formatOf;
    NoSignalMaker noSignalOf;
    RoomCheck roomFor;
    Clock now;

    ThreadedVideoWriter fileWriter;
    bool isRecording = false;
    int framesInFile = 0;
    QString filePath;         // the file the writer was last opened on
    cv::Size fileSize;        // the size the writer was opened with
    FramePacer timeline;      // a live source's recording, in real time
    cv::Mat lastFrame;        // what a repeat writes again
    CompressedFrame noSignal; // made once per outage from lastFrame
};
