/*
 * Gives the face tests short helpers for filling, emptying and counting the test store.
 */
#pragma once
// Window state the face tests read and steer.

#include <QSqlQuery>
#include <QVariant>

#include "app/mainwindow.h"
#include "sourcekindtext.h"
#include "detection/yolodetector.h"
#include "faces/feranalyzer.h"
#include "faces/sfacerecognizer.h"
#include "faces/yunetdetector.h"
#include "mainwindowprobe.h"
#include "storefixture.h"

namespace facetest {

// Returns -1 when the query fails or yields no row, so a broken statement cannot pass for a count
// of 0.
inline int count(const QString &sql)
{
    QSqlQuery query;
    if (!query.exec(sql) || !query.next())
        return -1;
    return query.value(0).toInt();
}

inline int insertFace(const QString &name)
{
    return velmora::test::insertFace(QSqlDatabase::database(), name);
}

inline void emptyTables()
{
    velmora::test::emptyTestStore();
}

} // namespace facetest
