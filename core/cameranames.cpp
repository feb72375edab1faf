#include "core/cameranames.h"

#include <algorithm>

namespace velmora::cameranames {

QString mainName()
{
    return QStringLiteral("Main");
}

QString shown(const QString &stored)
{
    return stored.isEmpty() ? mainName() : stored;
}

QString shownSql(const QString &column)
{
    return QStringLiteral("COALESCE(NULLIF(%1, ''), '%2')").arg(column, mainName());
}

QStringList filterChoices(const QStringList &stored)
{
    QStringList others;
    for (const QString &name : stored) {
        const QString text = shown(name);
        if (text != mainName() && !others.contains(text))
            others << text;
    }
    // Equal but for case, the binary order decides, so the list is the same on every load.
    std::sort(others.begin(), others.end(), [](const QString &a, const QString &b) {
        const int folded = a.compare(b, Qt::CaseInsensitive);
        return folded != 0 ? folded < 0 : a < b;
    });
    others.prepend(mainName());
    return others;
}

} // namespace velmora::cameranames
