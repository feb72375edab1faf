#pragma once

#include <QByteArray>
#include <QLatin1String>
#include <QString>

#include "video/framesource.h"

// A frame source's kind as the tests name it ("none", "file", "screen", "camera"):
// compared with and set by its name, printed by it when a comparison fails.
class SourceKindText
{
public:
    explicit SourceKindText(FrameSource &source)
        : m_source(&source)
    {}

    SourceKindText &operator=(const QString &name)
    {
        m_source->setKind(sourceKindFromName(name));
        return *this;
    }

    operator QString() const { return sourceKindName(m_source->kind()); }

    friend bool operator==(const SourceKindText &kind, const QString &name) { return QString(kind) == name; }
    friend bool operator==(const SourceKindText &kind, QLatin1String name) { return QString(kind) == name; }
    friend bool operator==(const SourceKindText &kind, const char *name)
    {
        return QString(kind) == QLatin1String(name);
    }
    friend bool operator!=(const SourceKindText &kind, const QString &name) { return !(kind == name); }
    friend bool operator!=(const SourceKindText &kind, QLatin1String name) { return !(kind == name); }

    friend char *toString(const SourceKindText &kind)
    {
        return qstrdup(QStringLiteral("\"%1\"").arg(QString(kind)).toUtf8().constData());
    }

private:
    FrameSource *m_source;
};
