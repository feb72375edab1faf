/*
 * Maps source kinds to their names and back through one table, so both directions agree as long as
 * a new kind gets its row there.
 */
#include "video/sourcekind.h"

namespace {
struct Named
{
    SourceKind kind;
    const char *name;
};
constexpr Named kNames[] = {
    {SourceKind::None, "none"},
    {SourceKind::File, "file"},
    {SourceKind::Screen, "screen"},
    {SourceKind::Camera, "camera"},
};
} // namespace

QString sourceKindName(SourceKind kind)
{
    for (const Named &named : kNames) {
        if (named.kind == kind)
            return QString::fromLatin1(named.name);
    }
    return QStringLiteral("none");
}

SourceKind sourceKindFromName(QStringView name, bool *ok)
{
    // The match is exact and case-sensitive: "File" is refused. "none" sets ok to true, which
    // tells it from an unknown name.
    for (const Named &named : kNames) {
        if (name == QLatin1String(named.name)) {
            if (ok)
                *ok = true;
            return named.kind;
        }
    }
    if (ok)
        *ok = false;
    return SourceKind::None;
}
