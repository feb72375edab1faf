#pragma once
#include <QDialog>
#include <QTextBrowser>
// Help dialog (stub until the help page lands).
class HelpDialog : public QDialog
{
    Q_OBJECT
public:
    explicit HelpDialog(QWidget *parent = nullptr) : QDialog(parent) {}
};
