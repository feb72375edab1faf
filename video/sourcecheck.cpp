/*
 * Turns source-box entries into numbers and checks a chosen source before it is opened. Entry
 * parsing reports failure as -1, which the screen check then rejects like any other number out of
 * range. Both checks return a default SourceProblem, whose empty status means nothing is wrong.
 */
#include "video/sourcecheck.h"

int SourceCheck::screenNumber(const QString &entry)
{
    return entryNumber(entry, QLatin1String("Screen "));
}

int SourceCheck::entryNumber(const QString &entry, QLatin1String prefix)
{
    if (!entry.startsWith(prefix) || entry.size() == prefix.size())
        return -1;
    const QString digits = entry.mid(prefix.size());
    // toInt() alone would accept a sign or surrounding spaces, so "Screen -1" or "Screen  2" must
    // fail here.
    for (const QChar c : digits) {
        if (!c.isDigit())
            return -1;
    }
    bool ok = false;
    // Digits can still overflow an int: "Screen 99999999999" leaves ok false and gives -1.
    const int number = digits.toInt(&ok);
    return ok ? number : -1;
}

SourceProblem SourceCheck::screen(int screenNumber, int screenCount)
{
    // Numbers start at 0, so with one screen, "Screen 1" already fails.
    if (screenNumber >= 0 && screenNumber < screenCount)
        return {};
    const QString count = screenCount == 1 ? QStringLiteral("1 screen") : QStringLiteral("%1 screens").arg(screenCount);
    SourceProblem problem;
    problem.status = QStringLiteral("Screen %1 is not available: this machine has %2").arg(screenNumber).arg(count);
    problem.title = QStringLiteral("Screen Not Available");
    problem.text = QStringLiteral("Screen %1 is not available: this machine has %2.\n"
                                  "Screens are counted from 0; please choose one that exists.")
                       .arg(screenNumber)
                       .arg(count);
    return problem;
}

SourceProblem SourceCheck::ipCameraUrl(const QString &url)
{
    if (!url.trimmed().isEmpty())
        return {};
    SourceProblem problem;
    problem.status = QStringLiteral("No IP camera URL is set");
    problem.title = QStringLiteral("No Camera URL");
    problem.text = QStringLiteral("No IP camera URL is set.\n"
                                  "Please add the camera's URL in the settings and choose \"IP Camera\" again.");
    return problem;
}
