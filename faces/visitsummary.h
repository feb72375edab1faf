#pragma once

#include <QDateTime>
#include <QList>
#include <QString>
#include <QVariantList>

#include <array>
#include <optional>

namespace velmora {

// Which visits the face log shows: entrances from `from` on, up to `to` when there is
// one, of faces whose name matches the LIKE pattern `namePattern` when it is not empty,
// seen by the camera shown as `camera` when there is one.
// Rows with UTC moments are compared and ordered by those; rows written before they
// existed by their local time text "yyyy-MM-dd HH:mm:ss".
struct VisitFilter
{
    QString from;
    std::optional<QString> to;
    QString namePattern;
    // The bounds as moments (seconds since the epoch); from the texts when not set. A
    // bound taken from a date-time keeps its offset, so a time in the hour the autumn
    // change repeats is not taken for the first of the two.
    std::optional<qint64> fromUtc;
    std::optional<qint64> toUtc;
    // Whether `logs` has the UTC columns (a file opened read-only may be older).
    bool utcColumns = true;
    // The camera by its shown name ("Main" for the main window's); every camera without one.
    std::optional<QString> camera;
    // Whether `logs` has the camera column; without it every visit is the main window's.
    bool cameraColumn = true;

    // Bounds and their texts from two date-times.
    static VisitFilter between(const QDateTime &from, const std::optional<QDateTime> &to,
                               const QString &namePattern = QString());

    // The condition on `logs` joined with `faces`, with a leading space, and its
    // values in placeholder order.
    QString whereClause() const;
    QVariantList boundValues() const;
    // Newest entrance first (rows from before the UTC columns after the others), with a
    // leading space.
    QString orderClause() const;

    // SQL for a visit's entrance moment: its UTC column, else its text read as local time.
    static QString entranceMoment(bool utcColumns);
};

// The visits of one name within a filter.
struct NameSummary
{
    QString name; // null for visits without a face or a name
    int visits = 0;
    int openVisits = 0;       // visits without an exit yet
    qint64 totalSeconds = 0;  // time present, open visits counted up to the summary's `now`
    QString firstVisit;       // earliest entrance, as local time text
    QString lastVisit;        // latest entrance, as local time text
    qint64 firstVisitUtc = 0; // the same as moments, for sorting
    qint64 lastVisitUtc = 0;
    std::array<qint64, 7> expressionCounts{}; // summed, in the classifier's label order

    // Index into the label order of the largest summed count, the earliest label on a
    // tie; -1 when nothing was counted.
    int topExpression() const;
    qint64 classifiedFrames() const;
};

// Visits per name, total time present, first and last visit and the most frequent
// expression, over the visits a `VisitFilter` selects, on the default connection.
class VisitSummary
{
public:
    // Replaces the rows by those of `filter`; `now` ends the still open visits.
    // On failure the rows are empty and `lastError()` tells why.
    bool load(const VisitFilter &filter, const QDateTime &now = QDateTime::currentDateTime());

    // One row per distinct name (exact text), in the names' binary order.
    const QList<NameSummary> &rows() const { return summaries; }
    QString lastError() const { return error; }

    // The summary's own statement for `filter`, without running it.
    static QString statement(const VisitFilter &filter);

private:
    QList<NameSummary> summaries;
    QString error;
};

} // namespace velmora
