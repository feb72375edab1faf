#pragma once
#include <QDialog>
// Settings dialog (stub until the dialogs land).
class SettingsDialog : public QDialog
{
    Q_OBJECT
public:
    explicit SettingsDialog(QWidget *parent = nullptr) : QDialog(parent) {}
signals:
    void settingsSaved();
};
