#pragma once

#include <QByteArray>
#include <QList>
#include <QtGlobal>
#include <QString>

namespace velmora {

struct EnvironmentAssignment
{
    QByteArray name;
    QByteArray value;
};

enum class EnvPlatform { Windows, Posix };

#ifdef Q_OS_WIN
constexpr EnvPlatform kHostEnvPlatform = EnvPlatform::Windows;
#else
constexpr EnvPlatform kHostEnvPlatform = EnvPlatform::Posix;
#endif

// The GStreamer variables written before the application object exists, in order.
// Windows: the bundled runtime's relative paths, always. Elsewhere the system's
// GStreamer is used, so nothing is written unless a `gstreamer` folder sits in the
// working directory; then its absolute paths in the platform's own list form.
QList<EnvironmentAssignment> gstreamerEnvironment(EnvPlatform platform, const QByteArray &inheritedPath,
                                                  const QString &workingDirectory, bool gstreamerFolderExists);

// GST_REGISTRY: the plug-in registry cache inside the configuration directory.
EnvironmentAssignment gstreamerRegistry(const QString &configDirectory);

// Writes the assignments into the process environment.
void applyEnvironment(const QList<EnvironmentAssignment> &assignments);

} // namespace velmora
