#pragma once

#include <QString>
#include <QStringList>

namespace velmora {

// Folders searched for model files, in order: the working directory, the program's
// own folder, and "models" in the per-user data directory.
QStringList modelSearchFolders();

// The first existing file named `fileName` in those folders, as an absolute path;
// the bare name when none has it (so OpenCV's own error names the file).
QString locateModel(const QString &fileName);

// "<fileName> not found in: <folder>, <folder>, ..." for the log.
QString describeMissingModel(const QString &fileName);

} // namespace velmora
