#pragma once
// Window state the face tests read and steer.

#include <QSqlQuery>
#include <QVariant>

#include "app/mainwindow.h"
#include "detection/yolodetector.h"
#include "faces/feranalyzer.h"
#include "faces/sfacerecognizer.h"
#include "faces/yunetdetector.h"
#include "mainwindowprobe.h"

namespace facetest {

inline int count(const QString &sql)
{
    QSqlQuery query;
    if (!query.exec(sql) || !query.next())
        return -1;
    return query.value(0).toInt();
}

inline int insertFace(const QString &name)
{
    QSqlQuery query;
    query.prepare("INSERT INTO faces (name, first_seen, representative_image) VALUES (?, datetime('now'), ?)");
    query.addBindValue(name);
    query.addBindValue(QString());
    query.exec();
    return query.lastInsertId().toInt();
}

inline void emptyTables()
{
    QSqlQuery query;
    for (const char *table : {"logs", "embeddings", "faces", "yolodets"})
        query.exec(QString("DELETE FROM %1").arg(table));
}

} // namespace facetest
