#pragma once

#include <QComboBox>
#include <QSignalBlocker>
#include <QStringList>

#include <algorithm>

#include "core/cameranames.h"

namespace velmora {

// Fills a log dialog's "Camera:" box with "All cameras" and the cameras of `stored`.
// The choice stays, also when its rows are gone meanwhile; an unchanged list is left
// alone, so an open popup stays as it is.
inline void refillCameraBox(QComboBox *box, QStringList stored)
{
    const QString chosen = box->currentIndex() > 0 ? box->currentText() : QString();
    if (!chosen.isEmpty())
        stored << chosen;
    const QStringList choices = QStringList{QStringLiteral("All cameras")} + cameranames::filterChoices(stored);
    if (choices.size() == box->count()) {
        bool same = true;
        for (int i = 0; same && i < choices.size(); ++i)
            same = box->itemText(i) == choices.at(i);
        if (same)
            return;
    }
    const QSignalBlocker blocker(box);
    box->clear();
    box->addItems(choices);
    box->setCurrentIndex(chosen.isEmpty() ? 0 : std::max(0, box->findText(chosen)));
}

} // namespace velmora
