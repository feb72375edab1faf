#pragma once

// Seeding and steering helpers shared by the face log tests: a real faces.db on the
// default connection, generated face images, and edits made through the view's editor.

#include <QAbstractItemView>
#include <QColor>
#include <QDateTime>
#include <QDir>
#include <QImage>
#include <QLineEdit>
#include <QPainter>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QStandardItemModel>
#include <QTest>
#include <QVector>

#include <ctime>

#include "faces/analysisdatabase.h"
#include "storefixture.h"

namespace facelog {

// Runs the test in a local zone twelve hours off UTC, on whichever side makes today's
// local date differ from UTC's, so a time shown in the wrong zone shows. Call before
// the application object exists.
inline void pinZoneAwayFromUtcDate()
{
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    // POSIX zone texts: "FLW+12" is twelve hours west of UTC, "FLE-12" twelve east.
    qputenv("TZ", utc.tm_hour < 12 ? "FLW+12" : "FLE-12");
    tzset();
}

inline QString timeText(const QDateTime &time)
{
    return time.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

// (Re)opens `path` as the default connection with the application's schema.
inline bool openDefaultDatabase(const QString &path)
{
    return velmora::test::openTestStore(path, QLatin1String(QSqlDatabase::defaultConnection), true);
}

// A portrait-shaped face so the preview and thumbnails show whether aspect is kept.
inline QString writeFaceImage(const QString &path, const QColor &color, const QSize &size = QSize(120, 160))
{
    QImage image(size, QImage::Format_RGB32);
    image.fill(QColor(235, 235, 235));
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setBrush(color);
    painter.setPen(Qt::NoPen);
    painter.drawEllipse(QRectF(size.width() * 0.15, size.height() * 0.1, size.width() * 0.7, size.height() * 0.8));
    painter.setBrush(Qt::black);
    painter.drawEllipse(QPointF(size.width() * 0.37, size.height() * 0.4), size.width() * 0.06, size.width() * 0.06);
    painter.drawEllipse(QPointF(size.width() * 0.63, size.height() * 0.4), size.width() * 0.06, size.width() * 0.06);
    painter.setPen(QPen(Qt::black, 3));
    painter.setBrush(Qt::NoBrush);
    painter.drawArc(QRectF(size.width() * 0.33, size.height() * 0.5, size.width() * 0.34, size.height() * 0.2),
                    200 * 16, 140 * 16);
    painter.end();
    image.save(path);
    return path;
}

inline int insertFace(const QVariant &name, const QString &imagePath)
{
    const QSqlDatabase db = QSqlDatabase::database();
    const int id = velmora::test::insertFace(db, name, imagePath);
    if (id < 0)
        return -1;
    velmora::test::insertEmbedding(db, id, QByteArray(512, '\1'));
    return id;
}

inline int insertVisit(int faceId, const QDateTime &entrance, const QVariant &exit, const QVector<int> &counts = {})
{
    return velmora::test::insertVisit(QSqlDatabase::database(), faceId, timeText(entrance), exit, counts);
}

inline int count(const QString &table, const QString &condition = QString())
{
    QSqlQuery query(QSqlDatabase::database());
    query.exec(QStringLiteral("SELECT COUNT(*) FROM ") + table
               + (condition.isEmpty() ? QString() : " WHERE " + condition));
    return query.next() ? query.value(0).toInt() : -1;
}

inline QString storedName(int faceId)
{
    QSqlQuery query(QSqlDatabase::database());
    query.prepare(QStringLiteral("SELECT name FROM faces WHERE id = ?"));
    query.addBindValue(faceId);
    return query.exec() && query.next() ? query.value(0).toString() : QStringLiteral("<none>");
}

// Column-0 index of the face row with that id, searched group by group.
inline QModelIndex faceIndex(const QStandardItemModel *model, int faceId, int column = 0)
{
    for (int g = 0; g < model->rowCount(); ++g) {
        const QStandardItem *group = model->item(g, 0);
        for (int r = 0; group && r < group->rowCount(); ++r) {
            if (group->child(r, 0) && group->child(r, 0)->text().toInt() == faceId)
                return group->child(r, column)->index();
        }
    }
    return {};
}

inline QStringList headerLabels(const QAbstractItemModel *model)
{
    QStringList labels;
    for (int c = 0; c < model->columnCount(); ++c)
        labels << model->headerData(c, Qt::Horizontal).toString();
    return labels;
}

// The cell editor the view shows right now, if any.
inline QLineEdit *openCellEditor(QAbstractItemView *view)
{
    const auto editors = view->viewport()->findChildren<QLineEdit *>();
    for (QLineEdit *editor : editors) {
        if (editor->isVisible())
            return editor;
    }
    return nullptr;
}

// Opens the view's editor on `index`, replaces the text and commits it with Return,
// as a user would.
inline bool typeIntoCell(QAbstractItemView *view, const QModelIndex &index, const QString &text)
{
    view->setCurrentIndex(index);
    view->edit(index);
    QLineEdit *editor = openCellEditor(view);
    if (!editor)
        return false;
    editor->selectAll();
    editor->insert(text);
    QTest::keyClick(editor, Qt::Key_Return);
    // The delegate commits from the event loop.
    QCoreApplication::processEvents();
    return true;
}

} // namespace facelog
