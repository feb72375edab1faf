#pragma once

#include <QApplication>
#include <QWidget>

// Qt shows balloon messages on X11 as a top-level widget of this class when no
// notification service is there.
inline int visibleBalloons()
{
    int n = 0;
    for (QWidget *w : QApplication::topLevelWidgets())
        if (w->isVisible() && QLatin1String(w->metaObject()->className()) == QLatin1String("QBalloonTip"))
            ++n;
    return n;
}
