#pragma once

#include <QString>

namespace velmora::test {

// Empties the per-test HOME that CTest hands each test, so every run starts like a
// first start on a clean machine. Does nothing outside CTest.
void resetTestHome();

QString sharedDir(); // ../shared next to the project
QString sharedModel(const QString &fileName);
QString sharedMedia(const QString &fileName);
QString standinDir(); // generated stand-in models
QString sourceDir();
QString binaryDir();

// A fresh empty folder below the test's HOME.
QString makeScratchDir(const QString &name);

// A fresh folder `name` with links to every stand-in model and the shared YuNet detector:
// the models a window finds in its working directory. Empty when a link fails.
QString standinModelFolder(const QString &name);

} // namespace velmora::test
