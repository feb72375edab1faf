#pragma once
#include <QDialog>
// Face log dialog (stub until the dialogs land).
class DatabaseManagerDialog : public QDialog
{
    Q_OBJECT
public:
    explicit DatabaseManagerDialog(QWidget *parent = nullptr) : QDialog(parent) {}
signals:
    void databaseChanged();
    void faceNameChanged(int faceId, const QString &newName);
public slots:
    void loadFaces() {}
    void loadLogs() {}
};
