/* A live test picture over RTSP, bound to 127.0.0.1, for the capture and
 * reconnection tests. Prints "READY <port>" once it listens; runs until killed.
 *
 *   velmora-test-rtspserver [--port N] [--mount /test] [--width W] [--height H]
 *                           [--fps N] [--codec vp8|h264] [--stamp] [--launch "( ... )"]
 *
 * --stamp writes the server's wall clock (ms since the Unix epoch) into the top of
 * every raw frame before encoding, as the bar code of clockstamplayout.h, so a test
 * can tell how old a frame is when it reaches the program. A custom --launch gets
 * the stamp on its element named "stamp" (e.g. "identity name=stamp") on I420 video.
 */
#include "clockstamplayout.h"

#include <gst/gst.h>
#include <gst/rtsp-server/rtsp-server.h>
#include <gst/video/video.h>
#include <cstdio>
#include <cstring>

namespace {

constexpr guint8 kWhiteY = 235;
constexpr guint8 kBlackY = 16;
constexpr guint8 kNeutralChroma = 128;

GstPadProbeReturn stampFrame(GstPad *pad, GstPadProbeInfo *info, gpointer)
{
    // The clock is read as the raw frame passes, before the encoder and the network.
    const guint64 nowMs = guint64(g_get_real_time() / 1000);
    GstCaps *caps = gst_pad_get_current_caps(pad);
    if (!caps)
        return GST_PAD_PROBE_OK;
    GstVideoInfo videoInfo;
    const bool parsed = gst_video_info_from_caps(&videoInfo, caps);
    gst_caps_unref(caps);
    if (!parsed || GST_VIDEO_INFO_FORMAT(&videoInfo) != GST_VIDEO_FORMAT_I420)
        return GST_PAD_PROBE_OK;

    GstBuffer *buffer = gst_buffer_make_writable(GST_PAD_PROBE_INFO_BUFFER(info));
    GST_PAD_PROBE_INFO_DATA(info) = buffer;
    GstVideoFrame frame;
    if (!gst_video_frame_map(&frame, &videoInfo, buffer, GST_MAP_WRITE))
        return GST_PAD_PROBE_OK;

    const int width = GST_VIDEO_FRAME_WIDTH(&frame);
    const int height = GST_VIDEO_FRAME_HEIGHT(&frame);
    auto *luma = static_cast<guint8 *>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0));
    const int lumaStride = GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0);
    for (int row = 0; row < velmora::test::kClockStampRows; ++row) {
        for (int column = 0; column < velmora::test::kClockStampColumns; ++column) {
            int x0, y0, x1, y1;
            velmora::test::clockStampCellRect(width, height, row, column, x0, y0, x1, y1);
            const guint8 value = velmora::test::clockStampCell(nowMs, row, column) ? kWhiteY : kBlackY;
            for (int y = y0; y < y1; ++y)
                memset(luma + y * lumaStride + x0, value, size_t(x1 - x0));
        }
    }
    // Grey, not the colours of the test picture underneath.
    int x0, y0, x1, y1;
    velmora::test::clockStampCellRect(width, height, velmora::test::kClockStampRows - 1, 0, x0, y0, x1, y1);
    const int stampHeight = y1;
    for (int plane = 1; plane <= 2; ++plane) {
        auto *chroma = static_cast<guint8 *>(GST_VIDEO_FRAME_PLANE_DATA(&frame, plane));
        const int stride = GST_VIDEO_FRAME_PLANE_STRIDE(&frame, plane);
        const int chromaWidth = GST_VIDEO_FRAME_COMP_WIDTH(&frame, plane);
        const int chromaRows = (stampHeight + 1) / 2;
        for (int y = 0; y < chromaRows && y < GST_VIDEO_FRAME_COMP_HEIGHT(&frame, plane); ++y)
            memset(chroma + y * stride, kNeutralChroma, size_t(chromaWidth));
    }
    gst_video_frame_unmap(&frame);
    return GST_PAD_PROBE_OK;
}

void onMediaConfigure(GstRTSPMediaFactory *, GstRTSPMedia *media, gpointer)
{
    GstElement *element = gst_rtsp_media_get_element(media);
    GstElement *stamp = gst_bin_get_by_name(GST_BIN(element), "stamp");
    if (stamp) {
        GstPad *pad = gst_element_get_static_pad(stamp, "src");
        gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, stampFrame, nullptr, nullptr);
        gst_object_unref(pad);
        gst_object_unref(stamp);
    } else {
        fprintf(stderr, "rtsptestserver: --stamp needs an element named \"stamp\" in the pipeline\n");
    }
    gst_object_unref(element);
}

} // namespace

int main(int argc, char **argv)
{
    gint port = 0;
    gint width = 320;
    gint height = 240;
    gint fps = 15;
    gboolean stamp = FALSE;
    gchar *mount = nullptr;
    gchar *launch = nullptr;
    gchar *codec = nullptr;
    GOptionEntry entries[] = {
        {"port", 0, 0, G_OPTION_ARG_INT, &port, "TCP port on 127.0.0.1 (0: any free one)", "N"},
        {"mount", 0, 0, G_OPTION_ARG_STRING, &mount, "Mount point (default /test)", "PATH"},
        {"width", 0, 0, G_OPTION_ARG_INT, &width, "Picture width (default 320)", "W"},
        {"height", 0, 0, G_OPTION_ARG_INT, &height, "Picture height (default 240)", "H"},
        {"fps", 0, 0, G_OPTION_ARG_INT, &fps, "Frames per second (default 15)", "N"},
        {"codec", 0, 0, G_OPTION_ARG_STRING, &codec, "vp8 (default) or h264", "CODEC"},
        {"stamp", 0, 0, G_OPTION_ARG_NONE, &stamp, "Write the wall clock into every frame", nullptr},
        {"launch", 0, 0, G_OPTION_ARG_STRING, &launch, "Media pipeline in parentheses", "PIPELINE"},
        {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr}};

    GError *error = nullptr;
    GOptionContext *context = g_option_context_new("- RTSP test server");
    g_option_context_add_main_entries(context, entries, nullptr);
    g_option_context_add_group(context, gst_init_get_option_group());
    if (!g_option_context_parse(context, &argc, &argv, &error)) {
        fprintf(stderr, "rtsptestserver: %s\n", error->message);
        return 2;
    }
    g_option_context_free(context);

    const bool h264 = codec && g_strcmp0(codec, "h264") == 0;
    if (codec && !h264 && g_strcmp0(codec, "vp8") != 0) {
        fprintf(stderr, "rtsptestserver: unknown codec %s (vp8 or h264)\n", codec);
        return 2;
    }
    if (width < 16 || height < 16 || fps < 1) {
        fprintf(stderr, "rtsptestserver: bad picture size or rate\n");
        return 2;
    }
    // H.264: a keyframe every two seconds at most and the parameter sets with each,
    // so a client that joins the shared stream late soon has a picture.
    const gchar *encoder = h264 ? "x264enc tune=zerolatency speed-preset=ultrafast key-int-max=30 ! "
                                  "rtph264pay name=pay0 pt=96 config-interval=1"
                                : "vp8enc deadline=1 ! rtpvp8pay name=pay0 pt=96";
    gchar *pipeline = launch
                          ? g_strdup(launch)
                          : g_strdup_printf("( videotestsrc is-live=true ! video/x-raw,format=I420,width=%d,height=%d,"
                                            "framerate=%d/1 ! %s%s )",
                                            width, height, fps, stamp ? "identity name=stamp ! " : "", encoder);

    GMainLoop *loop = g_main_loop_new(nullptr, FALSE);
    GstRTSPServer *server = gst_rtsp_server_new();
    gst_rtsp_server_set_address(server, "127.0.0.1");
    gchar *service = g_strdup_printf("%d", port);
    gst_rtsp_server_set_service(server, service);
    g_free(service);

    GstRTSPMediaFactory *factory = gst_rtsp_media_factory_new();
    gst_rtsp_media_factory_set_launch(factory, pipeline);
    gst_rtsp_media_factory_set_shared(factory, TRUE);
    if (stamp)
        g_signal_connect(factory, "media-configure", G_CALLBACK(onMediaConfigure), nullptr);
    GstRTSPMountPoints *mounts = gst_rtsp_server_get_mount_points(server);
    gst_rtsp_mount_points_add_factory(mounts, mount ? mount : "/test", factory);
    g_object_unref(mounts);
    g_free(pipeline);

    if (gst_rtsp_server_attach(server, nullptr) == 0) {
        fprintf(stderr, "rtsptestserver: cannot listen on 127.0.0.1:%d\n", port);
        return 1;
    }
    printf("READY %d\n", gst_rtsp_server_get_bound_port(server));
    fflush(stdout);

    g_main_loop_run(loop);
    return 0;
}
