/*
 * Builds the path of config.ini in steps, each calling the one before, so even asking for the path
 * creates the folder first, and opening the settings creates the file before QSettings sees it.
 */
#include "configstore.h"

#include <QStandardPaths>

#include "core/privatefiles.h"

namespace velmora {

QString configDirectory()
{
    const QString dir = QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation);
    privatefiles::makeFolder(dir);
    return dir;
}

QString settingsFilePath()
{
    return configDirectory() + QStringLiteral("/config.ini");
}

QString createSettingsFile()
{
    const QString path = settingsFilePath();
    privatefiles::createFile(path);
    return path;
}

std::unique_ptr<QSettings> openSettings()
{
    return std::make_unique<QSettings>(createSettingsFile(), QSettings::IniFormat);
}

} // namespace velmora
