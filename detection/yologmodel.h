#pragma once

#include <QDateTime>
#include <QSqlQueryModel>
#include <QString>

// Rows of the detection log. SQLite stamps `detection_time` in UTC; the Time column
// shows it in the machine's local time, the Clip column the clip's file name, the Camera
// column "Main" for the main window's camera (an empty value), everything else comes
// through unchanged.
class YoloLogModel : public QSqlQueryModel
{
    Q_OBJECT
public:
    static constexpr int kIdColumn = 0;
    static constexpr int kObjectColumn = 1;
    static constexpr int kTimeColumn = 2;
    static constexpr int kImageColumn = 3;
    static constexpr int kClipColumn = 4;
    static constexpr int kCameraColumn = 5;

    explicit YoloLogModel(QObject *parent = nullptr);

    QVariant data(const QModelIndex &item, int role = Qt::DisplayRole) const override;
    // The same headers after every query, whatever the statement named its fields.
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

    // The clip a row's trigger went into, as stored (empty when none was recorded).
    QString clipPath(int row) const;

    // A moment in the form SQLite's CURRENT_TIMESTAMP stores: "yyyy-MM-dd HH:mm:ss", UTC.
    static QString toStoredTime(const QDateTime &moment);
    // Stored UTC text as local "yyyy-MM-dd HH:mm:ss"; text that is not a stored time
    // is returned as it is.
    static QString storedTimeToLocal(const QString &stored);
};
