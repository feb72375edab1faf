#include <QtTest>

#include <QFile>

#include <gst/gst.h>

#include <opencv2/videoio.hpp>

#include "testenv.h"
#include "video/streamurl.h"

namespace {
struct ParsedPipeline
{
    QStringList factories; // the top-level elements, sorted
    QString location;      // rtspsrc's location, if there is one
    int latency = -1;
    bool parsed = false;
};

ParsedPipeline parse(const QString &description)
{
    ParsedPipeline result;
    GError *error = nullptr;
    GstElement *pipeline = gst_parse_launch(description.toUtf8().constData(), &error);
    if (error) {
        g_error_free(error);
        if (pipeline)
            gst_object_unref(pipeline);
        return result;
    }
    result.parsed = pipeline != nullptr;
    if (!pipeline)
        return result;
    GstIterator *it = gst_bin_iterate_elements(GST_BIN(pipeline));
    GValue item = G_VALUE_INIT;
    while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
        auto *element = GST_ELEMENT(g_value_get_object(&item));
        GstElementFactory *factory = gst_element_get_factory(element);
        const QString name = QString::fromUtf8(gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory)));
        result.factories << name;
        if (name == QLatin1String("rtspsrc")) {
            gchar *location = nullptr;
            guint latency = 0;
            g_object_get(element, "location", &location, "latency", &latency, nullptr);
            result.location = QString::fromUtf8(location);
            result.latency = int(latency);
            g_free(location);
        }
        g_value_reset(&item);
    }
    g_value_unset(&item);
    gst_iterator_free(it);
    gst_object_unref(pipeline);
    result.factories.sort();
    return result;
}

const QStringList kRtspFactories = {QStringLiteral("appsink"), QStringLiteral("capsfilter"),
                                    QStringLiteral("decodebin"), QStringLiteral("rtspsrc"),
                                    QStringLiteral("videoconvert")};
} // namespace

class TestStreamUrl : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        velmora::test::resetTestHome();
        gst_init(nullptr, nullptr);
    }

    void isRtsp_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<bool>("rtsp");
        QTest::newRow("rtsp scheme") << "rtsp://10.0.0.5:554/live" << true;
        QTest::newRow("scheme in capitals") << "RTSP://10.0.0.5/live" << true;
        QTest::newRow("rtsp only in the path") << "http://cam.local/rtsp/stream" << true;
        QTest::newRow("rtsps scheme") << "rtsps://cam/live" << true;
        QTest::newRow("http stream") << "http://cam.local/video.mjpg" << false;
        QTest::newRow("empty url") << "" << false;
    }

    void isRtsp()
    {
        QFETCH(QString, url);
        QFETCH(bool, rtsp);
        QCOMPARE(StreamUrl::isRtsp(url), rtsp);
    }

    void normalisedScheme_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("normalised");
        QTest::newRow("lower case already") << "rtsp://cam/live"
                                            << "rtsp://cam/live";
        QTest::newRow("scheme in capitals") << "RTSP://10.0.0.5:554/Live"
                                            << "rtsp://10.0.0.5:554/Live";
        QTest::newRow("mixed case scheme") << "RtSp://cam/live"
                                           << "rtsp://cam/live";
        QTest::newRow("credentials and path keep their case") << "RTSP://Admin:PaSS@Cam.Local/Stream?Channel=1"
                                                              << "rtsp://Admin:PaSS@Cam.Local/Stream?Channel=1";
        QTest::newRow("http in capitals") << "HTTP://cam/video.MJPG"
                                          << "http://cam/video.MJPG";
        QTest::newRow("scheme with plus and digits") << "RTSP+TCP2://cam"
                                                     << "rtsp+tcp2://cam";
        QTest::newRow("no scheme") << "Admin@Cam/Live"
                                   << "Admin@Cam/Live";
        QTest::newRow("file path") << "/Videos/Clip.AVI"
                                   << "/Videos/Clip.AVI";
        QTest::newRow("path before the separator") << "/Data/A://b"
                                                   << "/Data/A://b";
        QTest::newRow("nothing before the separator") << "://RTSP"
                                                      << "://RTSP";
        QTest::newRow("scheme starting with a digit") << "1RTSP://cam"
                                                      << "1RTSP://cam";
        QTest::newRow("pipeline text") << "rtspsrc location=\"RTSP://cam\""
                                       << "rtspsrc location=\"RTSP://cam\"";
        QTest::newRow("empty url") << ""
                                   << "";
    }

    void normalisedScheme()
    {
        QFETCH(QString, url);
        QFETCH(QString, normalised);
        QCOMPARE(StreamUrl::normalisedScheme(url), normalised);
        // The TCP form of a normalised URL still carries the transport.
        QVERIFY(StreamUrl::tcpForm(StreamUrl::normalisedScheme(url)).endsWith(QLatin1String("rtsp_transport=tcp")));
    }

    void tcpForm_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("tcp");
        QTest::newRow("no query") << "rtsp://cam/live"
                                  << "rtsp://cam/live?rtsp_transport=tcp";
        QTest::newRow("rtsp url with query") << "rtsp://cam/live?channel=1"
                                             << "rtsp://cam/live?channel=1&rtsp_transport=tcp";
        QTest::newRow("two query items") << "rtsp://cam/live?a=1&b=2"
                                         << "rtsp://cam/live?a=1&b=2&rtsp_transport=tcp";
        QTest::newRow("empty query") << "rtsp://cam/live?"
                                     << "rtsp://cam/live?rtsp_transport=tcp";
        QTest::newRow("question mark in the password") << "rtsp://admin:pa?ss@cam/live"
                                                       << "rtsp://admin:pa?ss@cam/live?rtsp_transport=tcp";
        QTest::newRow("question mark in password and a query") << "rtsp://admin:pa?ss@cam/live?x=1"
                                                               << "rtsp://admin:pa?ss@cam/live?x=1&rtsp_transport=tcp";
    }

    void tcpForm()
    {
        QFETCH(QString, url);
        QFETCH(QString, tcp);
        QCOMPARE(StreamUrl::tcpForm(url), tcp);
    }

    void redactedUrl_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("redacted");
        QTest::addColumn<QString>("secret");
        QTest::newRow("no credentials") << "rtsp://10.0.0.5:554/live"
                                        << "rtsp://10.0.0.5:554/live"
                                        << "";
        QTest::newRow("user and password") << "rtsp://admin:s3cret@10.0.0.5:554/live"
                                           << "rtsp://***@10.0.0.5:554/live"
                                           << "s3cret";
        QTest::newRow("user only") << "http://viewer@cam/video.mjpg"
                                   << "http://***@cam/video.mjpg"
                                   << "viewer";
        QTest::newRow("at sign in the password") << "rtsp://admin:p@ss@cam/live"
                                                 << "rtsp://***@cam/live"
                                                 << "p@ss";
        QTest::newRow("slash in the password") << "rtsp://admin:pa/ss@cam/live"
                                               << "rtsp://***@cam/live"
                                               << "pa/ss";
        QTest::newRow("quote in the password") << "rtsp://admin:pa\"ss@cam/live"
                                               << "rtsp://***@cam/live"
                                               << "pa\"ss";
        QTest::newRow("no scheme") << "admin:s3cret@10.0.0.5/live"
                                   << "***@10.0.0.5/live"
                                   << "s3cret";
        QTest::newRow("empty url") << ""
                                   << ""
                                   << "";
    }

    void redactedUrl()
    {
        QFETCH(QString, url);
        QFETCH(QString, redacted);
        QFETCH(QString, secret);
        QCOMPARE(StreamUrl::redactedUrl(url), redacted);
        if (!secret.isEmpty()) {
            QVERIFY(!StreamUrl::redactedUrl(url).contains(secret));
            QVERIFY(!StreamUrl::rtspPipeline(StreamUrl::redactedUrl(url)).contains(secret));
        }
    }

    void rtspPipelineText()
    {
        QCOMPARE(StreamUrl::rtspPipeline(QStringLiteral("rtsp://cam:554/live?x=1")),
                 QStringLiteral("rtspsrc location=\"rtsp://cam:554/live?x=1\" latency=100 ! decodebin ! videoconvert ! "
                                "video/x-raw,format=BGR ! appsink drop=true sync=false"));
        // The pipeline gets the URL itself, never its TCP form.
        QVERIFY(!StreamUrl::rtspPipeline(QStringLiteral("rtsp://cam/live")).contains(QLatin1String("rtsp_transport")));
    }

    void quotedPipelineValue_data()
    {
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("quoted");
        QTest::newRow("plain") << "rtsp://cam/live"
                               << "\"rtsp://cam/live\"";
        QTest::newRow("quote") << "a\"b"
                               << "\"a\\\"b\"";
        QTest::newRow("backslash") << "a\\b"
                                   << "\"a\\\\b\"";
        QTest::newRow("backslash before quote") << "a\\\"b"
                                                << "\"a\\\\\\\"b\"";
    }

    void quotedPipelineValue()
    {
        QFETCH(QString, value);
        QFETCH(QString, quoted);
        QCOMPARE(StreamUrl::quotedPipelineValue(value), quoted);
    }

    void refusedUrls_data()
    {
        QTest::addColumn<QString>("url");
        QTest::newRow("NULL") << "NULL";
        QTest::newRow("leading quote") << "\"rtsp://cam/live";
        QTest::newRow("leading single quote") << "'rtsp://cam/live";
        QTest::newRow("newline") << "rtsp://cam/live\n ! filesink location=/tmp/x";
        QTest::newRow("carriage return") << "rtsp://cam/live\r";
        QTest::newRow("tab") << "rtsp://cam/\tlive";
        QTest::newRow("nul character") << QString::fromUtf16(u"rtsp://cam/live\u0000x", 18);
    }

    void refusedUrls()
    {
        QFETCH(QString, url);
        QVERIFY(!StreamUrl::isPipelineSafe(url));
        QVERIFY(StreamUrl::rtspPipeline(url).isEmpty());
    }

    // Whatever the user types stays the value of rtspsrc's location: no element,
    // no property is added to the pipeline.
    void injectionStaysInLocation_data()
    {
        QTest::addColumn<QString>("url");
        QTest::newRow("quote then filesink") << "rtsp://127.0.0.1:1/test\" ! filesink location=/tmp/velmora-x";
        QTest::newRow("quote then property") << "rtsp://127.0.0.1:1/test\" latency=0 name=evil";
        QTest::newRow("escaped quote then filesink") << "rtsp://127.0.0.1:1/test\\\" ! filesink location=/tmp/x";
        QTest::newRow("trailing backslash") << "rtsp://127.0.0.1:1/test\\";
        QTest::newRow("bang without quote") << "rtsp://127.0.0.1:1/test ! fakesink";
        QTest::newRow("parentheses and braces") << "rtsp://127.0.0.1:1/(a){b}[c]";
        QTest::newRow("single quote inside") << "rtsp://127.0.0.1:1/te'st ! fakesink";
    }

    void injectionStaysInLocation()
    {
        QFETCH(QString, url);
        const ParsedPipeline parsed = parse(StreamUrl::rtspPipeline(url));
        QVERIFY(parsed.parsed);
        QCOMPARE(parsed.factories.join(u','), kRtspFactories.join(u','));
        QCOMPARE(parsed.location, url);
        QCOMPARE(parsed.latency, 100);
    }

    // The unquoted form would have let the same text add an element, so the test above
    // can see an injection.
    void unquotedFormWouldInject()
    {
        const QString url = QStringLiteral("rtsp://127.0.0.1:1/test ! filesink location=/tmp/velmora-x");
        const ParsedPipeline parsed =
            parse(QStringLiteral("rtspsrc location=%1 latency=100 ! decodebin ! videoconvert ! "
                                 "video/x-raw,format=BGR ! appsink drop=true sync=false")
                      .arg(url));
        QVERIFY(!parsed.parsed || parsed.factories != kRtspFactories);
    }

    // Opened for real: the capture fails (nothing listens) and no file is written.
    void injectionWritesNoFile()
    {
        const QString target = velmora::test::makeScratchDir(QStringLiteral("injection")) + QStringLiteral("/x");
        const QString url =
            QStringLiteral("rtsp://127.0.0.1:1/test\" ! filesink location=%1 ! fakesink \"").arg(target);
        cv::VideoCapture capture;
        const bool opened = capture.open(StreamUrl::rtspPipeline(url).toStdString(), cv::CAP_GSTREAMER);
        QVERIFY(!opened);
        QVERIFY(!QFile::exists(target));
    }
};

QTEST_GUILESS_MAIN(TestStreamUrl)
#include "tst_streamurl.moc"
