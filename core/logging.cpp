/*
 * Defines the logging categories and a message handler that stands in front of the previous one,
 * relabelling the program's own lines as default before passing them on.
 */
#include "core/logging.h"

#include <cstring>

Q_LOGGING_CATEGORY(lcApp, "velmora.app")
Q_LOGGING_CATEGORY(lcCore, "velmora.core")
Q_LOGGING_CATEGORY(lcVideo, "velmora.video")
Q_LOGGING_CATEGORY(lcFaces, "velmora.faces")
Q_LOGGING_CATEGORY(lcDetection, "velmora.detection")
Q_LOGGING_CATEGORY(lcSettings, "velmora.settings")
Q_LOGGING_CATEGORY(lcViewer360, "velmora.viewer360")

namespace velmora::logging {

namespace {

QtMessageHandler previousHandler = nullptr;

bool isOurs(const char *category)
{
    // The eight characters compared include the dot, so "velmorax" does not match.
    return category && std::strncmp(category, "velmora.", 8) == 0;
}

void plainHandler(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (!isOurs(context.category)) {
        previousHandler(type, context, message);
        return;
    }
    // The default category is the one Qt prints without a prefix.
    const QMessageLogContext plain(context.file, context.line, context.function, "default");
    previousHandler(type, plain, message);
}

} // namespace

void keepLinesPlain()
{
    // A second call would save plainHandler as its own predecessor, and every message would then
    // recurse without end.
    if (previousHandler || qEnvironmentVariableIsSet("QT_MESSAGE_PATTERN"))
        return;
    previousHandler = qInstallMessageHandler(plainHandler);
}

} // namespace velmora::logging
