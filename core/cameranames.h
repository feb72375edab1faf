#pragma once

#include <QString>
#include <QStringList>

// How the cameras that wrote a visit or a detection are named where the user sees them.
// The main window's camera stores an empty name (so do rows from before cameras were
// named) and is shown as "Main"; every other camera is shown by its own name.
namespace velmora::cameranames {

// "Main": the main window's camera.
QString mainName();
// The name shown for a stored camera value ("Main" for an empty or NULL one).
QString shown(const QString &stored);
// SQL for the shown name of the text column `column`, to compare with a shown name.
QString shownSql(const QString &column);
// What a camera filter offers below its "all" entry: "Main" first, then every other
// shown name of `stored` once, sorted without regard to case.
QStringList filterChoices(const QStringList &stored);

} // namespace velmora::cameranames
