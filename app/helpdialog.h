#pragma once

#include <QDialog>
#include <QTextBrowser>

namespace Ui {
class HelpDialog;
}

// The user guide, an HTML page compiled into the resources.
class HelpDialog : public QDialog
{
    Q_OBJECT

public:
    explicit HelpDialog(QWidget *parent = nullptr);
    ~HelpDialog() override;

private:
    Ui::HelpDialog *ui = nullptr;
};
