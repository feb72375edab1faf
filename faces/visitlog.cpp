#include "faces/visitlog.h"

#include <QDateTime>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QVariant>

#include <algorithm>

#include "faces/analysisdatabase.h"

namespace velmora::visitlog {

const QStringList &expressionLabels()
{
    static const QStringList labels = {QStringLiteral("angry"),    QStringLiteral("disgust"), QStringLiteral("fearful"),
                                       QStringLiteral("happy"),    QStringLiteral("neutral"), QStringLiteral("sad"),
                                       QStringLiteral("surprised")};
    return labels;
}

QMap<QString, int> zeroCounts()
{
    QMap<QString, int> counts;
    for (const QString &label : expressionLabels())
        counts.insert(label, 0);
    return counts;
}

// Hours do not roll over into days: 90061 seconds gives "25h 1m 1s".
QString durationText(qint64 seconds)
{
    return QStringLiteral("%1h %2m %3s")
        .arg(static_cast<int>(seconds / 3600))
        .arg(static_cast<int>((seconds % 3600) / 60))
        .arg(static_cast<int>(seconds % 60));
}

QString readableDuration(qint64 seconds)
{
    seconds = std::max<qint64>(seconds, 0);
    const qint64 hours = seconds / 3600;
    const qint64 minutes = (seconds % 3600) / 60;
    const qint64 rest = seconds % 60;
    if (hours > 0)
        return minutes > 0 ? QStringLiteral("%1 h %2 min").arg(hours).arg(minutes) : QStringLiteral("%1 h").arg(hours);
    if (minutes > 0)
        return rest > 0 ? QStringLiteral("%1 min %2 s").arg(minutes).arg(rest) : QStringLiteral("%1 min").arg(minutes);
    return QStringLiteral("%1 s").arg(rest);
}

QString countsText(const QMap<QString, int> &counts)
{
    QStringList pieces;
    for (auto it = counts.constBegin(); it != counts.constEnd(); ++it)
        pieces.append(QStringLiteral("%1: %2").arg(it.key()).arg(it.value()));
    return pieces.join(QStringLiteral(", "));
}

QList<int> facesGone(const QHash<int, qint64> &lastSeen, qint64 now, int timeoutSeconds)
{
    QList<int> gone;
    for (auto it = lastSeen.constBegin(); it != lastSeen.constEnd(); ++it) {
        // Strictly more: with a timeout of 5 and now at 100, a face seen at 95 stays and one seen
        // at 94 is gone.
        if (now - it.value() > timeoutSeconds)
            gone.append(it.key());
    }
    return gone;
}

QString nowText()
{
    return QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

qint64 systemSeconds()
{
    return QDateTime::currentSecsSinceEpoch();
}

QString localText(qint64 utcSeconds)
{
    return QDateTime::fromSecsSinceEpoch(utcSeconds).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

std::optional<qint64> momentOfLocalText(const QString &text)
{
    const QDateTime local = QDateTime::fromString(text, QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    if (!local.isValid())
        return std::nullopt;
    return local.toSecsSinceEpoch();
}

qint64 staleExit(qint64 entranceUtc, std::optional<qint64> lastSeenUtc, std::optional<RunBeat> beat, qint64 nowUtc)
{
    qint64 exit = entranceUtc;
    if (lastSeenUtc)
        exit = *lastSeenUtc;
    else if (beat && beat->startedUtc <= entranceUtc)
        exit = beat->lastAliveUtc;
    return std::max(entranceUtc, std::min(exit, nowUtc));
}

bool faceExists(int faceId)
{
    QSqlQuery query;
    query.prepare(QStringLiteral("SELECT name, representative_image FROM faces WHERE id = ?"));
    query.addBindValue(faceId);
    // A failed query also gives false, so false alone does not prove the row is missing.
    return query.exec() && query.next();
}

std::optional<QString> visitEntranceTime(int visitId, bool *gone)
{
    // Cleared first, so a failed query leaves it false.
    if (gone)
        *gone = false;
    QSqlQuery query;
    query.prepare(QStringLiteral("SELECT f.name, f.representative_image, l.entrance_time "
                                 "FROM logs l JOIN faces f ON l.face_id = f.id WHERE l.id = ?"));
    query.addBindValue(visitId);
    if (!query.exec())
        return std::nullopt;
    if (!query.next()) {
        if (gone)
            *gone = true;
        return std::nullopt;
    }
    return query.value(2).toString();
}

std::optional<QDateTime> visitEntranceMoment(int visitId, bool *gone)
{
    if (gone)
        *gone = false;
    QSqlQuery query;
    const bool moments = hasVisitMomentColumns(QSqlDatabase::database());
    query.prepare(QStringLiteral("SELECT l.entrance_time, %1 FROM logs l JOIN faces f ON l.face_id = f.id "
                                 "WHERE l.id = ?")
                      .arg(moments ? QStringLiteral("l.entrance_utc") : QStringLiteral("NULL")));
    query.addBindValue(visitId);
    if (!query.exec())
        return std::nullopt;
    if (!query.next()) {
        if (gone)
            *gone = true;
        return std::nullopt;
    }
    if (!query.value(1).isNull())
        return QDateTime::fromSecsSinceEpoch(query.value(1).toLongLong());
    const std::optional<qint64> fromText = momentOfLocalText(query.value(0).toString());
    return fromText ? QDateTime::fromSecsSinceEpoch(*fromText) : QDateTime();
}

} // namespace velmora::visitlog
