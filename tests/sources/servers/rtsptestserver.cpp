/* A live test picture over RTSP, bound to 127.0.0.1, for the capture and
 * reconnection tests. Prints "READY <port>" once it listens; runs until killed.
 *
 *   velmora-test-rtspserver [--port N] [--mount /test] [--launch "( ... )"]
 */
#include <gst/gst.h>
#include <gst/rtsp-server/rtsp-server.h>
#include <cstdio>

// The stream is found by the element name pay0, so a pipeline passed with --launch needs a
// payloader of that name too.
static const char kDefaultLaunch[] =
    "( videotestsrc is-live=true ! video/x-raw,width=320,height=240,framerate=15/1 ! "
    "vp8enc deadline=1 ! rtpvp8pay name=pay0 pt=96 )";

int main(int argc, char **argv)
{
    gint port = 0;
    gchar *mount = nullptr;
    gchar *launch = nullptr;
    GOptionEntry entries[] = {
        {"port", 0, 0, G_OPTION_ARG_INT, &port, "TCP port on 127.0.0.1 (0: any free one)", "N"},
        {"mount", 0, 0, G_OPTION_ARG_STRING, &mount, "Mount point (default /test)", "PATH"},
        {"launch", 0, 0, G_OPTION_ARG_STRING, &launch, "Media pipeline in parentheses", "PIPELINE"},
        {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr}};

    GError *error = nullptr;
    GOptionContext *context = g_option_context_new("- RTSP test server");
    g_option_context_add_main_entries(context, entries, nullptr);
    // Parsing with this group also initialises GStreamer, which is why there is no separate
    // gst_init() call before the server is made.
    g_option_context_add_group(context, gst_init_get_option_group());
    if (!g_option_context_parse(context, &argc, &argv, &error)) {
        fprintf(stderr, "rtsptestserver: %s\n", error->message);
        return 2;
    }
    g_option_context_free(context);

    GMainLoop *loop = g_main_loop_new(nullptr, FALSE);
    GstRTSPServer *server = gst_rtsp_server_new();
    // Address and service have to be set before the attach below, because attaching opens the
    // listening socket.
    gst_rtsp_server_set_address(server, "127.0.0.1");
    gchar *service = g_strdup_printf("%d", port);
    gst_rtsp_server_set_service(server, service);
    g_free(service);

    GstRTSPMediaFactory *factory = gst_rtsp_media_factory_new();
    gst_rtsp_media_factory_set_launch(factory, launch ? launch : kDefaultLaunch);
    // Shared media lets a second client join the running pipeline instead of starting one of its
    // own.
    gst_rtsp_media_factory_set_shared(factory, TRUE);
    // This getter returns a new reference, released below; add_factory takes over the factory, so
    // that one is not unreferenced here.
    GstRTSPMountPoints *mounts = gst_rtsp_server_get_mount_points(server);
    gst_rtsp_mount_points_add_factory(mounts, mount ? mount : "/test", factory);
    g_object_unref(mounts);

    // A source id of 0 means failure; the null context is the default one, which the loop below
    // runs.
    if (gst_rtsp_server_attach(server, nullptr) == 0) {
        fprintf(stderr, "rtsptestserver: cannot listen on 127.0.0.1:%d\n", port);
        return 1;
    }
    // With --port 0 the system picks the port, so the bound one is printed, not the requested one.
    printf("READY %d\n", gst_rtsp_server_get_bound_port(server));
    // A piped stdout is block-buffered, so without the flush the waiting reader would not see the
    // line while the loop runs.
    fflush(stdout);

    g_main_loop_run(loop);
    return 0;
}
