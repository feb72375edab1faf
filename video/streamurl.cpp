/*
 * Checks and rewrites typed stream URLs as plain text, searching for a few marks such as "://" and
 * the last '@' instead of splitting the URL into parts. No function keeps state. rtspPipeline() is
 * a chain of the others: isPipelineSafe() decides, quotedPipelineValue() quotes, and the result
 * goes into a fixed pipeline description.
 */
#include "video/streamurl.h"

namespace {
const QLatin1String kTcpQuery("rtsp_transport=tcp");
} // namespace

bool StreamUrl::isRtsp(const QString &url)
{
    return url.contains(QLatin1String("rtsp"), Qt::CaseInsensitive);
}

QString StreamUrl::normalisedScheme(const QString &url)
{
    const int sep = url.indexOf(QLatin1String("://"));
    // A text that starts with "://" has an empty scheme and is left alone like one without the
    // mark.
    if (sep <= 0)
        return url;
    // ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ), ASCII only.
    for (int i = 0; i < sep; ++i) {
        const char16_t c = url.at(i).unicode();
        const bool letter = (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z');
        const bool other = (c >= u'0' && c <= u'9') || c == u'+' || c == u'-' || c == u'.';
        if (!letter && (i == 0 || !other))
            return url;
    }
    return url.left(sep).toLower() + url.mid(sep);
}

QString StreamUrl::tcpForm(const QString &url)
{
    // A '?' inside typed credentials does not start a query: look after the last '@'.
    const int at = url.lastIndexOf(u'@');
    const int query = url.indexOf(u'?', at < 0 ? 0 : at);
    if (query < 0)
        return url + u'?' + kTcpQuery;
    // With a '?' or '&' already at the end the item needs no joint: "cam?" gets it directly, while
    // "cam?a=1" gets an '&' first.
    if (url.endsWith(u'?') || url.endsWith(u'&'))
        return url + kTcpQuery;
    return url + u'&' + kTcpQuery;
}

bool StreamUrl::isPipelineSafe(const QString &url)
{
    if (url == QLatin1String("NULL"))
        return false;
    if (url.startsWith(u'"') || url.startsWith(u'\''))
        return false;
    return !hasControlCharacters(url);
}

bool StreamUrl::hasControlCharacters(const QString &url)
{
    for (const QChar c : url) {
        if (c.category() == QChar::Other_Control || c == QChar::LineSeparator || c == QChar::ParagraphSeparator)
            return true;
    }
    return false;
}

QString StreamUrl::quotedPipelineValue(const QString &value)
{
    QString quoted;
    quoted.reserve(value.size() + 2);
    quoted += u'"';
    for (const QChar c : value) {
        // The backslash needs escaping too, or one at the end of the value would take the closing
        // quote with it.
        if (c == u'\\' || c == u'"')
            quoted += u'\\';
        quoted += c;
    }
    quoted += u'"';
    return quoted;
}

QString StreamUrl::rtspPipeline(const QString &url)
{
    if (!isPipelineSafe(url))
        return QString();
    return QStringLiteral("rtspsrc location=%1 latency=100 ! decodebin ! videoconvert ! video/x-raw,format=BGR ! "
                          "appsink drop=true sync=false")
        .arg(quotedPipelineValue(url));
}

QString StreamUrl::redactedUrl(const QString &url)
{
    const int at = url.lastIndexOf(u'@');
    if (at < 0)
        return url;
    const int sep = url.indexOf(QLatin1String("://"));
    // A "://" behind the last '@' does not end a scheme, so the hidden part then begins at the
    // first character.
    const int userInfoStart = sep >= 0 && sep < at ? sep + 3 : 0;
    return url.left(userInfoStart) + QLatin1String("***") + url.mid(at);
}
