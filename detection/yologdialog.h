#pragma once
#include <QDialog>
#include <QSqlDatabase>
// Detection log dialog (stub until the dialogs land).
class YoloLogDialog : public QDialog
{
    Q_OBJECT
public:
    YoloLogDialog(QWidget *parent, const QSqlDatabase &db) : QDialog(parent) {}
};
