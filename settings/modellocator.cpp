/*
 * Finds model files by trying a list of folders in order, so a file in the working directory wins
 * over one of the same name further on. The list is built anew for each search and so follows a
 * changed working directory.
 */
#include "modellocator.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

namespace velmora {

QStringList modelSearchFolders()
{
    QStringList folders{QDir::currentPath()};
    // applicationDirPath needs an application object, so the folder is left out without one.
    if (QCoreApplication::instance()) {
        const QString appDir = QCoreApplication::applicationDirPath();
        if (!folders.contains(appDir))
            folders << appDir;
    }
    const QString dataDir = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    if (!dataDir.isEmpty())
        folders << QDir(dataDir).filePath(QStringLiteral("models"));
    return folders;
}

QString locateModel(const QString &fileName)
{
    for (const QString &folder : modelSearchFolders()) {
        const QFileInfo candidate(QDir(folder).filePath(fileName));
        // isFile also passes over a directory that bears the model's name.
        if (candidate.isFile())
            return candidate.absoluteFilePath();
    }
    return fileName;
}

QString describeMissingModel(const QString &fileName)
{
    return QStringLiteral("%1 not found in: %2").arg(fileName, modelSearchFolders().join(QStringLiteral(", ")));
}

} // namespace velmora
