#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

// Files only their user may open. faces.db holds face features, names and visit times,
// config.ini camera URLs with their passwords, the face folder pictures of people: on a
// shared computer none of it is for the other accounts. Modes are set explicitly, so the
// umask does not decide (on Windows the profile folders' own access rules do).
namespace velmora::privatefiles {

// `path` with all missing parents; a folder this call creates is 0700 (the parents get
// the usual mode). True when `path` is a folder afterwards.
bool makeFolder(const QString &path);

// An empty file 0600 at `path` when nothing is there yet, so whatever writes it next
// (SQLite, QSettings) keeps that mode; an existing file is left as it is. True when a
// file is there afterwards.
bool createFile(const QString &path);

// `data` as a new file at `path`, 0600 from the moment it exists.
bool writeFile(const QString &path, const QByteArray &data);

// Takes every right of group and others from `path` (a file or folder); true when
// there were any to take.
bool tighten(const QString &path);

// What start-up tightens: the configuration folder, faces.db and its journal files,
// config.ini, and the face images ("face_*") in the face folder.
QStringList startupPaths(const QString &configDirectory, const QString &faceFolder);

// Tightens each existing path of `paths`; one log line says how many changed. Returns
// the paths changed.
QStringList tightenAll(const QStringList &paths);

} // namespace velmora::privatefiles
