// Writes one debug and one warning line through each category, then exits. With "plain"
// as its argument it first asks for plain lines, as the program does at start.
#include <QCoreApplication>
#include <QLoggingCategory>

#include <cstring>

#include "core/logging.h"

Q_LOGGING_CATEGORY(lcOther, "other.part")

int main(int argc, char *argv[])
{
    if (argc > 1 && std::strcmp(argv[1], "plain") == 0)
        velmora::logging::keepLinesPlain();
    QCoreApplication app(argc, argv);
    const struct
    {
        const QLoggingCategory &(*category)();
        const char *name;
    } categories[] = {
        {lcApp, "app"},
        {lcCore, "core"},
        {lcVideo, "video"},
        {lcFaces, "faces"},
        {lcDetection, "detection"},
        {lcSettings, "settings"},
        {lcViewer360, "viewer360"},
        {lcOther, "other"},
    };
    for (const auto &c : categories) {
        qCDebug(c.category) << "debug from" << c.name;
        qCWarning(c.category).noquote() << "warning from" << c.name;
    }
    return 0;
}
