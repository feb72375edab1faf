#pragma once

#include <QDateTime>
#include <QSqlQueryModel>
#include <QString>

// Rows of the detection log. SQLite stamps `detection_time` in UTC; the Time column
// shows it in the machine's local time, everything else comes through unchanged.
class YoloLogModel : public QSqlQueryModel
{
    Q_OBJECT
public:
    static constexpr int kTimeColumn = 2;

    explicit YoloLogModel(QObject *parent = nullptr);

    QVariant data(const QModelIndex &item, int role = Qt::DisplayRole) const override;

    // A moment in the form SQLite's CURRENT_TIMESTAMP stores: "yyyy-MM-dd HH:mm:ss", UTC.
    static QString toStoredTime(const QDateTime &moment);
    // Stored UTC text as local "yyyy-MM-dd HH:mm:ss"; text that is not a stored time
    // is returned as it is.
    static QString storedTimeToLocal(const QString &stored);
};
