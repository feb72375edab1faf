/*
 * Builds the dialog from its generated form and loads the HTML into the text browser; if the
 * resource cannot be opened, the dialog still appears.
 */
#include "app/helpdialog.h"

#include <QFile>

#include "ui_helpdialog.h"

HelpDialog::HelpDialog(QWidget *parent)
    : QDialog(parent)
    , ui(new Ui::HelpDialog)
{
    ui->setupUi(this);
    setWindowTitle(QStringLiteral("Help"));

    QFile page(QStringLiteral(":/help.html"));
    if (page.open(QIODevice::ReadOnly | QIODevice::Text))
        ui->textBrowser->setHtml(QString::fromUtf8(page.readAll()));

    connect(ui->buttonBox, &QDialogButtonBox::rejected, this, &QDialog::close);
}

HelpDialog::~HelpDialog()
{
    delete ui;
}
