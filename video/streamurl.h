#pragma once

#include <QString>

// Rules for the IP camera URL the user types: what counts as RTSP, its TCP form, how
// it is put into a GStreamer pipeline without letting it add elements, and how it is
// logged without its password.
class StreamUrl
{
public:
    // Contains "rtsp" anywhere, case-insensitive.
    static bool isRtsp(const QString &url);

    // The scheme before "://" in lower case, the rest as typed: FFmpeg knows
    // "rtsp://" only, while users copy "RTSP://" from camera manuals. A text whose
    // part before "://" is no scheme (a file path, a pipeline) comes back unchanged.
    static QString normalisedScheme(const QString &url);

    // The URL with the "rtsp_transport=tcp" query item: "?" starts a query, "&" joins
    // one that is already there (a '?' before the last '@' belongs to the password).
    static QString tcpForm(const QString &url);

    // Whether `url` may go into a pipeline description as a quoted value: not "NULL",
    // not starting with a quote, no control characters.
    static bool isPipelineSafe(const QString &url);

    // A newline or other control character can only smuggle text into a request or
    // a pipeline; no valid URL holds one.
    static bool hasControlCharacters(const QString &url);

    // `value` in double quotes with every backslash and quote escaped, as the
    // GStreamer pipeline parser reads it back.
    static QString quotedPipelineValue(const QString &value);

    // "rtspsrc location=\"<url>\" latency=100 ! decodebin ! videoconvert !
    // video/x-raw,format=BGR ! appsink drop=true sync=false"; empty when the URL is
    // refused by isPipelineSafe().
    static QString rtspPipeline(const QString &url);

    // `url` for the log: whatever stands between "scheme://" (or the start, without a
    // scheme) and the last '@' is replaced by "***". Passwords are typed unencoded and
    // may hold '/', '?', '#', '"' or '@', so the last '@' is the only safe bound;
    // an '@' in a path costs the log the host name, never the password.
    static QString redactedUrl(const QString &url);
};
