#pragma once

#include <QString>

// What stands in the way of opening a source-box entry before anything is tried: a
// screen the machine does not have, an IP camera without a URL. The owner shows the
// status text on its status line and the title and text in a box.
struct SourceProblem
{
    QString status;
    QString title;
    QString text;

    bool isNone() const { return status.isEmpty(); }
};

class SourceCheck
{
public:
    // N for a source-box entry "Screen N", -1 for any other text.
    static int screenNumber(const QString &entry);
    // The number an entry such as "Camera 2" ends in after `prefix`; -1 for any other text.
    static int entryNumber(const QString &entry, QLatin1String prefix);
    // Screen `screenNumber` on a machine with `screenCount` screens.
    static SourceProblem screen(int screenNumber, int screenCount);
    // The IP camera with `url` as its URL (blank counts as none).
    static SourceProblem ipCameraUrl(const QString &url);
};
