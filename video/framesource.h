#pragma once

#include <QObject>
#include <QString>

#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

#include <functional>
#include <memory>

#include "video/framereader.h"
#include "video/ipcameraopener.h"
#include "video/livecapture.h"
#include "video/pipelinewatchdog.h"
#include "video/playbackclock.h"
#include "video/sourcekind.h"

// The one open source and the frame each tick takes from it: a video file read on the
// tick at its own rate, a screen grabbed by the owner's function, a camera or IP camera
// read on a thread of its own (a recorded stream every frame, a live one newest first),
// and the reconnection of a lost IP camera. Message boxes and the status line are the
// owner's: failures come back as values, progress texts as statusChanged().
class FrameSource : public QObject
{
    Q_OBJECT

public:
    // A reconnection cycle: attempts 0 to kMaxReconnectAttempt, kReconnectRetryMs apart,
    // each beginning with a pause of kReconnectPauseMs after the capture was closed.
    static constexpr int kMaxReconnectAttempt = 5;
    static constexpr int kReconnectRetryMs = 2000;
    static constexpr int kReconnectPauseMs = 200;

    // Grabs the screen into `frame` as 8-bit BGR; false when no picture came.
    using ScreenGrab = std::function<bool(cv::Mat &frame)>;
    // Whether there is a screen to grab at all.
    using ScreenCheck = std::function<bool()>;
    // Whether the open camera is the IP camera (the owner's source box shows its entry).
    using IpCameraCheck = std::function<bool()>;

    struct IpCameraSettings
    {
        QString url;
        QString backend; // a video back-end identifier ("CAP_FFMPEG", "mfvideosrc", ...)
    };
    // The settings a reconnection attempt opens with, read afresh at every attempt.
    using IpCameraSettingsProvider = std::function<IpCameraSettings()>;

    // What one tick got from the source.
    struct Acquired
    {
        enum class Result {
            Frame,        // a new frame, captured at captureMs
            Idle,         // nothing is open
            Reconnecting, // the IP camera is lost: a reconnection cycle runs
            NoScreen,     // a screen source without a screen
            NotDue,       // a file whose next frame is not due yet
            NoFrame,      // nothing new (a live source between frames, a failed read or grab)
            EndOfFile,    // a file or a recorded stream read to its end
        };

        Result result = Result::Idle;
        qint64 captureMs = -1; // LiveCapture::steadyMs() of a new frame

        bool isFrame() const { return result == Result::Frame; }
        // A source that is there gave nothing: what records in real time fills the gap.
        bool isOutage() const
        {
            return result == Result::Reconnecting || result == Result::NoFrame || result == Result::EndOfFile;
        }
    };

    explicit FrameSource(QObject *parent = nullptr);
    ~FrameSource() override;

    // The outside world: the screen, the source box's choice, the current settings.
    // Without a check a grab function means a screen; without an IP camera check the
    // camera opened by openIpCamera() is the IP camera; without a provider a
    // reconnection opens what openIpCamera() was given.
    void setScreenGrab(ScreenGrab grab, ScreenCheck hasScreen = {});
    void setIpCameraCheck(IpCameraCheck check);
    void setIpCameraSettings(IpCameraSettingsProvider provider);

    // Each open first closes what is open and ends a reconnection cycle.
    // A video file, on FFmpeg. The kind is File even when it did not open (false).
    bool openFile(const QString &path);
    // Frames from the screen grab function.
    void openScreen();
    // The camera of a source-box entry "Camera N" on `backend`, on the reader's thread:
    // liveOpenFinished() answers. False, with the kind None, when no open can be tried.
    bool openCamera(const QString &entry, const QString &backend);
    // The IP camera, one attempt on the back end named, on the reader's thread:
    // liveOpenFinished() answers. Anything but Refusal::None: no attempt was made (the
    // reason is logged), the kind is None.
    IpCameraOpener::Refusal openIpCamera(const QString &url, const QString &backend);

    // Closes the source; never waits for a camera that hangs. The kind stays.
    void release();
    // Waits up to `timeoutMs` for a released camera to let go of its device.
    bool waitForRelease(int timeoutMs);
    // A file's (or recorded stream's) own rate starts again from the next frame.
    void resetPlaybackClock();

    // An open file: its length and the time of the frame acquired last, in ms (-1
    // when unknown); a seek makes the next frame the one at `ms`, paced from then on.
    qint64 fileDurationMs() const;
    qint64 filePositionMs() const;
    bool seekFile(qint64 ms);
    // The open file was read to its end (until a seek).
    bool fileEnded() const { return m_fileEnded; }

    // One tick: the next frame goes into `frame`, which keeps its picture when none came.
    // A lost IP camera starts a reconnection cycle here. `everyTick`: a file or a recorded
    // stream gives a frame on every call, not at its own rate.
    Acquired acquire(cv::Mat &frame, bool everyTick);

    // One reconnection attempt; the next one is scheduled when it fails.
    void reconnectIpCamera(int attempt);
    // Drops the attempt that waits, and the one under way with its result.
    void cancelPendingReconnect();

    const SourceKind &kind() const { return m_kind; }
    void setKind(SourceKind kind) { m_kind = kind; }
    // A camera whose owner's source box shows the IP camera entry.
    bool isIpCamera() const;
    // A file, or a live source whose reader has it open.
    bool isOpen() const;
    // Read by the reader thread newest first (not a file, not a recorded stream).
    bool isLive() const;
    // A camera or IP camera is still answering its open.
    bool isPending() const { return m_liveCapture.isPending(); }
    // The rate and size as the source reports them (the measured rate for a live
    // source that reports none; the size of the frames now, for a file).
    double fps() const;
    cv::Size frameSize() const;

    // State that the owner reaches under its own names.
    cv::VideoCapture &capture() { return m_capture; }
    LiveCapture &liveCapture() { return m_liveCapture; }
    bool &ipCameraReconnecting() { return m_reconnecting; }
    int &ipCameraApi() { return m_ipCameraApi; }
    qint64 &captureMs() { return m_captureMs; } // when the last frame acquired was captured

signals:
    // A progress text about the source for the status line.
    void statusChanged(const QString &text);
    // A camera or IP camera has answered its open; the kind is Camera or None by now.
    void liveOpenFinished(bool opened, bool ipCamera);
    // A reconnection cycle brought the IP camera back.
    void reconnected();

private:
    void onLiveCaptureFailed(LiveCapture::Failure failure);
    void finishLiveOpen(bool opened, bool ipCamera);
    // The tick's check: true when it ends here (a cycle runs, or was just started).
    bool checkReconnect();
    // Runs reconnectIpCamera(attempt) after delayMs unless cancelPendingReconnect() comes first.
    void scheduleReconnectAttempt(int attempt, int delayMs);
    void finishReconnectAttempt(int attempt, bool opened);
    IpCameraSettings currentIpCameraSettings() const;
    void closeForOpen();

    SourceKind m_kind = SourceKind::None;
    cv::VideoCapture m_capture;
    // Reads the file m_capture opened, where OpenCV would not follow a change of frame
    // size; m_capture then only answers for the file (open, rate, first size).
    std::unique_ptr<FrameReader> m_fileReader;
    PipelineWatchdog::Pipeline m_capturePipeline; // the GStreamer pipeline m_capture runs, for guarded reads
    LiveCapture m_liveCapture;                    // cameras and IP cameras, read on a thread of their own
    PlaybackClock m_filePlayback;                 // a file's (or a recorded stream's) own rate
    cv::Mat m_nextFrame;                          // the buffer the next frame is read into
    qint64 m_captureMs = -1;
    bool m_fileEnded = false;
    int m_ipCameraApi = -1; // the OpenCV API the IP camera was opened on
    bool m_reconnecting = false;
    int m_reconnectGeneration = 0; // bumps to cancel a pending reconnection attempt
    bool m_openedIpCamera = false;
    IpCameraSettings m_lastIpCamera;

    ScreenGrab m_grabScreen;
    ScreenCheck m_hasScreen;
    IpCameraCheck m_ipCameraCheck;
    IpCameraSettingsProvider m_ipCameraSettings;
};
