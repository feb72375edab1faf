#pragma once

#include <QSettings>
#include <QString>

#include <memory>

namespace velmora {

// The per-user configuration directory (QStandardPaths::AppConfigLocation), created
// with all missing parents, the directory itself private to the user (0700). Ask only
// after the application name is set.
QString configDirectory();

// The settings file in that directory.
QString settingsFilePath();

// The settings file, created empty and private (0600) when it is missing: QSettings
// keeps the mode of the file it rewrites, so it never becomes readable by others.
QString createSettingsFile();

// A short-lived INI settings object on the settings file, its directory and the file
// created first.
std::unique_ptr<QSettings> openSettings();

} // namespace velmora
