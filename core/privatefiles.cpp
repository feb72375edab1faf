/*
 * Creates files and folders with owner-only modes and strips the rights of group and others from
 * existing ones. The creating functions pass the mode at creation and set it once more afterwards.
 * At start-up, the list from startupPaths is meant for tightenAll, which hands each path to
 * tighten. Outside Unix, setMode and tighten change nothing.
 */
#include "core/privatefiles.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "core/logging.h"

namespace velmora::privatefiles {

namespace {

constexpr QFileDevice::Permissions kFileMode = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
constexpr QFileDevice::Permissions kFolderMode = kFileMode | QFileDevice::ExeOwner;
constexpr QFileDevice::Permissions kOwnerBits = kFolderMode;
constexpr QFileDevice::Permissions kOthersBits = QFileDevice::ReadGroup | QFileDevice::WriteGroup
                                                 | QFileDevice::ExeGroup | QFileDevice::ReadOther
                                                 | QFileDevice::WriteOther | QFileDevice::ExeOther;

void setMode(const QString &path, QFileDevice::Permissions mode)
{
#ifdef Q_OS_UNIX
    QFile::setPermissions(path, mode);
#else
    Q_UNUSED(path);
    Q_UNUSED(mode);
#endif
}

} // namespace

bool makeFolder(const QString &path)
{
    const QFileInfo info(path);
    if (info.isDir())
        return true;
    if (info.exists() || path.trimmed().isEmpty())
        return false;
    // cleanPath drops a trailing slash first. Without it the parent of "/a/b/" would be "/a/b"
    // itself, and mkpath would create the last folder with the usual mode.
    const QString parent = QFileInfo(QDir::cleanPath(info.absoluteFilePath())).path();
    if (!QDir().mkpath(parent))
        return false;
    // Private from the moment it exists; the umask cannot widen it, the mode is set again.
    if (!QDir().mkdir(path, kFolderMode))
        return QFileInfo(path).isDir(); // made by someone else meanwhile
    setMode(path, kFolderMode);
    return true;
}

bool createFile(const QString &path)
{
    const QFileInfo info(path);
    // exists() follows links and is false for a dangling one, so isSymLink() catches that case;
    // isFile() then gives false and nothing is created through the link.
    if (info.exists() || info.isSymLink())
        return info.isFile();
    QFile file(path);
    // NewOnly fails when a file has appeared since the check above, so that file is not emptied.
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly, kFileMode))
        return QFileInfo(path).isFile();
    file.close();
    setMode(path, kFileMode);
    return true;
}

bool writeFile(const QString &path, const QByteArray &data)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate, kFileMode))
        return false;
    // The mode given to open() counts only for a file it creates; an existing one keeps its old
    // rights until here, before the data is written.
    setMode(path, kFileMode);
    // write() may only fill Qt's buffer; flush() hands the data to the system, where a full disk
    // shows.
    const bool written = file.write(data) == data.size() && file.flush();
    file.close();
    if (!written || file.error() != QFileDevice::NoError) {
        // Half a picture (a full disk) is worse than none.
        QFile::remove(path);
        return false;
    }
    return true;
}

bool tighten(const QString &path)
{
#ifdef Q_OS_UNIX
    const QFileInfo info(path);
    if (!info.exists())
        return false;
    const QFileDevice::Permissions now = info.permissions();
    // A path already private gives false, which keeps it out of tightenAll's list. Otherwise 0644
    // becomes 0600 and 0444 becomes 0400.
    if (!(now & kOthersBits))
        return false;
    // The owner keeps what it had: a read-only database stays read-only.
    return QFile::setPermissions(path, now & kOwnerBits);
#else
    Q_UNUSED(path);
    return false;
#endif
}

QStringList startupPaths(const QString &configDirectory, const QString &faceFolder)
{
    const QDir config(configDirectory);
    QStringList paths{configDirectory};
    const QString database = config.filePath(QStringLiteral("faces.db"));
    paths << database;
    // These need not exist, since tighten() skips a missing path.
    for (const char *suffix : {"-wal", "-shm", "-journal"})
        paths << database + QLatin1String(suffix);
    paths << config.filePath(QStringLiteral("config.ini"));
    // An empty name would make QDir mean the current directory and list its files.
    if (!faceFolder.isEmpty()) {
        const QDir faces(faceFolder);
        for (const QString &name : faces.entryList({QStringLiteral("face_*")}, QDir::Files | QDir::Hidden))
            paths << faces.filePath(name);
    }
    return paths;
}

QStringList tightenAll(const QStringList &paths)
{
    QStringList changed;
    for (const QString &path : paths) {
        if (tighten(path))
            changed << path;
    }
    if (!changed.isEmpty())
        qCDebug(lcCore) << "🔒 Made private to this user:" << changed.size() << "files or folders, the first"
                        << changed.first();
    return changed;
}

} // namespace velmora::privatefiles
