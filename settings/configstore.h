#pragma once

#include <QSettings>
#include <QString>

#include <memory>

namespace velmora {

// The per-user configuration directory (QStandardPaths::AppConfigLocation), created
// with all missing parents. Ask only after the application name is set.
QString configDirectory();

// The settings file in that directory.
QString settingsFilePath();

// A short-lived INI settings object on the settings file, its directory created first.
std::unique_ptr<QSettings> openSettings();

} // namespace velmora
