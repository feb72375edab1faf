/*
 * Works out GStreamer's variables as name and value pairs and writes them in a separate step. The
 * builders change nothing, and the platform is an argument, so either branch can be run on any
 * host.
 */
#include "processenvironment.h"

#include <QDir>
#include <QFile>
#include <QtGlobal>

namespace velmora {

QList<EnvironmentAssignment> gstreamerEnvironment(EnvPlatform platform, const QByteArray &inheritedPath,
                                                  const QString &workingDirectory, bool gstreamerFolderExists)
{
    if (platform == EnvPlatform::Windows) {
        const QByteArray plugins = "gstreamer\\lib\\gstreamer-1.0";
        return {{"PATH", "gstreamer\\bin;" + inheritedPath},
                {"GST_PLUGIN_PATH", plugins},
                {"GST_PLUGIN_SYSTEM_PATH", plugins}};
    }
    if (!gstreamerFolderExists)
        return {};
    const QString root = QDir(workingDirectory).absoluteFilePath(QStringLiteral("gstreamer"));
    const QByteArray bin = QFile::encodeName(root + QStringLiteral("/bin"));
    const QByteArray plugins = QFile::encodeName(root + QStringLiteral("/lib/gstreamer-1.0"));
    // An empty entry in a POSIX search path means the current directory, so the colon is added
    // only when something follows it: "/w/gstreamer/bin" alone, or "/w/gstreamer/bin:/usr/bin".
    const QByteArray path = inheritedPath.isEmpty() ? bin : bin + ':' + inheritedPath;
    return {{"PATH", path}, {"GST_PLUGIN_PATH", plugins}, {"GST_PLUGIN_SYSTEM_PATH", plugins}};
}

EnvironmentAssignment gstreamerRegistry(const QString &configDirectory)
{
    return {"GST_REGISTRY", (configDirectory + QStringLiteral("/gst_registry.bin")).toUtf8()};
}

void applyEnvironment(const QList<EnvironmentAssignment> &assignments)
{
    // qputenv replaces an existing value, which is why PATH must already contain the inherited
    // part.
    for (const EnvironmentAssignment &a : assignments)
        qputenv(a.name.constData(), a.value);
}

} // namespace velmora
