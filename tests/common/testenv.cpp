/*
 * Builds the paths tests read from and the folders they write to. The fixed roots are compiled in
 * as macros, while scratch folders hang below HOME, so resetTestHome() has to come before
 * makeScratchDir(), whose folders it would delete.
 */
#include "testenv.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtGlobal>

namespace velmora::test {

void resetTestHome()
{
    const QString home = qEnvironmentVariable("VELMORA_TEST_HOME");
    // Deletion needs both variables to hold the same path, which leaves a developer's own HOME
    // alone when a test is run by hand.
    if (home.isEmpty() || home != qEnvironmentVariable("HOME"))
        return;
    QDir dir(home);
    dir.removeRecursively();
    QDir().mkpath(home);
    QDir().mkpath(home + "/Documents");
    QDir().mkpath(home + "/Downloads");
}

QString sharedDir()
{
    return QDir::cleanPath(QStringLiteral(VELMORA_SHARED_DIR));
}
QString sharedModel(const QString &fileName)
{
    return sharedDir() + "/models/" + fileName;
}
QString sharedMedia(const QString &fileName)
{
    return sharedDir() + "/testdata/" + fileName;
}
QString standinDir()
{
    return QStringLiteral(VELMORA_STANDIN_DIR);
}
QString sourceDir()
{
    return QStringLiteral(VELMORA_SOURCE_DIR);
}
QString binaryDir()
{
    return QStringLiteral(VELMORA_BINARY_DIR);
}

QString makeScratchDir(const QString &name)
{
    QString base = qEnvironmentVariable("HOME");
    if (base.isEmpty())
        base = QDir::tempPath();
    const QString path = base + "/scratch/" + name;
    // A second call with the same name deletes what the first one left.
    QDir(path).removeRecursively();
    QDir().mkpath(path);
    return path;
}

QString standinModelFolder(const QString &name)
{
    const QString models = makeScratchDir(name);
    const QString standins = standinDir();
    for (const QString &file : QDir(standins).entryList(QDir::Files)) {
        if (!QFile::link(standins + "/" + file, models + "/" + file))
            return QString();
    }
    if (!QFile::link(sharedModel("face_detection_yunet_2023mar.onnx"), models + "/face_detection_yunet_2023mar.onnx"))
        return QString();
    return models;
}

} // namespace velmora::test
