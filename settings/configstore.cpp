/*
 * Locates config.ini for the current user and opens it; both other functions go through
 * configDirectory, so the folder is created before the file is touched.
 */
#include "configstore.h"

#include <QDir>
#include <QStandardPaths>

namespace velmora {

QString configDirectory()
{
    const QString dir = QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation);
    QDir().mkpath(dir);
    return dir;
}

QString settingsFilePath()
{
    return configDirectory() + QStringLiteral("/config.ini");
}

std::unique_ptr<QSettings> openSettings()
{
    return std::make_unique<QSettings>(settingsFilePath(), QSettings::IniFormat);
}

} // namespace velmora
