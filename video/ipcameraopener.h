#pragma once

#include <QString>

#include <memory>

#include "video/framereader.h"

// How the IP camera URL is opened: the first open (one attempt, on the back end the
// settings name) and each reconnection attempt (with the fallbacks between back
// ends). The opens run on a reader thread; each writes its own log lines.
class IpCameraOpener
{
public:
    // Why a first open makes no attempt at all.
    enum class Refusal {
        None,
        UnsafeUrl,      // control characters: never sent anywhere
        NeedsOpenCv,    // not RTSP, and a GStreamer back end only plays RTSP
        UnknownBackend, // an identifier outside the table
    };

    static Refusal firstOpenRefusal(const QString &url, const QString &backend);

    // One attempt, as the back end says; null without an attempt when refused.
    static std::unique_ptr<FrameReader> openFirst(const QString &url, const QString &backend);
    // One reconnection attempt: a URL that is not RTSP is tried on every OpenCV back end,
    // an RTSP URL on DirectShow falls back to Media Foundation and back.
    static std::unique_ptr<FrameReader> reopen(const QString &url, const QString &backend);
};
