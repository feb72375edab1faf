#include "detection/yologdialog.h"

#include <QDateTime>
#include <QFile>
#include <QItemSelectionModel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPixmap>
#include <QPushButton>
#include <QRegularExpression>
#include <QSet>
#include <QSqlError>
#include <QSqlQuery>
#include <QStyle>
#include <QStyleOptionFrame>

#include <algorithm>

#include "detection/yologmodel.h"
#include "faces/pendingdeletion.h"
#include "ui_yologdialog.h"

namespace {
constexpr int kIdColumn = 0;
constexpr int kImageColumn = 3;
constexpr qint64 kDaySeconds = 86400;
constexpr int kLineEditTextPaddingPx = 2; // QLineEdit's own horizontal margin each side

// Outer width a line edit needs to show `text` whole: the text, the edit's inner margins,
// room for the cursor and what the style adds for the frame.
int lineEditWidthFor(const QLineEdit *edit, const QString &text)
{
    QStyleOptionFrame option;
    option.initFrom(edit);
    option.lineWidth = edit->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &option, edit);
    const QMargins margins = edit->textMargins();
    const int inner = edit->fontMetrics().horizontalAdvance(text) + margins.left() + margins.right()
                      + 2 * kLineEditTextPaddingPx + edit->fontMetrics().averageCharWidth();
    return edit->style()->sizeFromContents(QStyle::CT_LineEdit, &option, QSize(inner, edit->height()), edit).width();
}
} // namespace

YoloLogDialog::YoloLogDialog(QWidget *parent, const QSqlDatabase &db)
    : QDialog(parent)
    , ui(new Ui::YoloLogDialog)
    , db(db)
{
    ui->setupUi(this);
    model = new YoloLogModel(this);
    ui->logTableView->setModel(model);
    // A shown preview must not pin the pane's minimum size to the image's.
    ui->imageLabel->setMinimumSize(1, 1);
    ui->imageLabel->setAlignment(Qt::AlignCenter);
    // Table and preview share the width, also when the dialog is resized.
    ui->splitter->setStretchFactor(0, 1);
    ui->splitter->setStretchFactor(1, 1);
    ui->splitter->setSizes({width() / 2, width() / 2});
    // The object field holds a few names: wide enough for three of them at any dialog size.
    ui->objectNameEdit->setMinimumWidth(lineEditWidthFor(ui->objectNameEdit, QStringLiteral("person, car, bicycle")));

    connect(ui->searchButton, &QPushButton::clicked, this, &YoloLogDialog::onSearchClicked);
    connect(ui->logTableView->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            &YoloLogDialog::onRowSelected);
    connect(ui->resetButton, &QPushButton::clicked, this, &YoloLogDialog::onResetClicked);
    connect(ui->deleteButton, &QPushButton::clicked, this, &YoloLogDialog::onDeleteClicked);
    connect(ui->refreshButton, &QPushButton::clicked, this, &YoloLogDialog::onRefreshClicked);

    // Shown while the last deletion of detections can be taken back.
    undoButton = new QPushButton(QStringLiteral("Undo"), this);
    undoButton->setObjectName(QStringLiteral("undoButton"));
    undoButton->setAutoDefault(false);
    undoButton->hide();
    ui->horizontalLayout_2->insertWidget(ui->horizontalLayout_2->indexOf(ui->deleteButton) + 1, undoButton);
    connect(undoButton, &QPushButton::clicked, this, [this] {
        const int id = pendingDeletion->latest(int(velmora::PendingDeletion::Kind::Detections));
        QString error;
        if (id && !pendingDeletion->undo(id, &error))
            QMessageBox::critical(this, QStringLiteral("Undo Failed"), error);
    });
    ownDeletion = new velmora::PendingDeletion(db.connectionName(), this);
    setPendingDeletion(ownDeletion);

    const QDateTime now = QDateTime::currentDateTime();
    ui->fromDateTimeEdit->setDateTime(now.addSecs(-kDaySeconds));
    ui->toDateTimeEdit->setDateTime(now);
    ui->objectNameEdit->clear();
    ui->deleteImageCheckBox->setChecked(true);

    loadDetections();
}

YoloLogDialog::~YoloLogDialog()
{
    // The dialog's own deletions become final now, while the dialog can still hear of it.
    if (pendingDeletion)
        disconnect(pendingDeletion, nullptr, this, nullptr);
    delete ownDeletion;
    delete ui;
}

void YoloLogDialog::showEvent(QShowEvent *event)
{
    QDialog::showEvent(event);
    onRefreshClicked();
}

void YoloLogDialog::onSearchClicked()
{
    loadDetections();
}

void YoloLogDialog::onRefreshClicked()
{
    const QDateTime now = QDateTime::currentDateTime();
    ui->fromDateTimeEdit->setDateTime(now.addDays(-1));
    ui->toDateTimeEdit->setDateTime(now);
    loadDetections();
}

void YoloLogDialog::onResetClicked()
{
    const QDateTime now = QDateTime::currentDateTime();
    ui->fromDateTimeEdit->setDateTime(now.addSecs(-kDaySeconds));
    ui->toDateTimeEdit->setDateTime(now);
    ui->objectNameEdit->clear();
    loadDetections();
}

void YoloLogDialog::loadDetections()
{
    QString sql = QStringLiteral("\n        SELECT id, object_names, detection_time, captured_image\n"
                                 "        FROM yolodets\n"
                                 "        WHERE detection_time BETWEEN ? AND ?\n    ");

    QStringList terms;
    const QString text = ui->objectNameEdit->text().trimmed();
    if (!text.isEmpty()) {
        static const QRegularExpression separators(QStringLiteral("[\\s,;]+"));
        terms = text.split(separators, Qt::SkipEmptyParts);
    }
    if (!terms.isEmpty()) {
        QStringList conditions;
        for (int i = 0; i < terms.size(); ++i)
            conditions << QStringLiteral("object_names LIKE ?");
        sql += QStringLiteral(" AND (") + conditions.join(QStringLiteral(" OR ")) + QStringLiteral(")");
    }
    sql += QStringLiteral(" ORDER BY detection_time DESC");

    QSqlQuery query(db);
    query.prepare(sql);
    // detection_time holds SQLite's UTC text, so the bounds go in the same form; local
    // ISO text would compare on the date alone and in the wrong zone.
    query.addBindValue(YoloLogModel::toStoredTime(ui->fromDateTimeEdit->dateTime()));
    query.addBindValue(YoloLogModel::toStoredTime(ui->toDateTimeEdit->dateTime()));
    for (const QString &term : terms)
        query.addBindValue(QStringLiteral("%") + term + QStringLiteral("%"));
    query.exec();

    model->setQuery(std::move(query));
    model->setHeaderData(1, Qt::Horizontal, QStringLiteral("Object"));
    model->setHeaderData(2, Qt::Horizontal, QStringLiteral("Time"));
    ui->logTableView->resizeColumnsToContents();
}

void YoloLogDialog::onRowSelected(const QItemSelection &selected)
{
    if (selected.isEmpty())
        return;
    const QModelIndexList items = selected.indexes();
    if (items.isEmpty())
        return;
    const int row = items.first().row();
    const QString path = model->data(model->index(row, kImageColumn)).toString();
    const QPixmap pixmap(path);
    if (pixmap.isNull()) {
        ui->imageLabel->setText(QStringLiteral("Image not found."));
        return;
    }
    ui->imageLabel->setPixmap(pixmap.scaled(ui->imageLabel->size(), Qt::KeepAspectRatio, Qt::SmoothTransformation));
}

void YoloLogDialog::onDeleteClicked()
{
    QItemSelectionModel *selection = ui->logTableView->selectionModel();
    if (!selection || !selection->hasSelection())
        return;

    QSet<int> rowSet;
    for (const QModelIndex &index : selection->selectedIndexes())
        rowSet.insert(index.row());
    if (rowSet.isEmpty())
        return;
    QList<int> rows(rowSet.begin(), rowSet.end());
    std::sort(rows.begin(), rows.end());
    const int firstRow = rows.first();

    QList<int> ids;
    for (const int row : rows)
        ids << model->data(model->index(row, kIdColumn)).toInt();
    // The rows go now, all at once, and can be put back for a while; their images go
    // only once that is over.
    QString error;
    if (!pendingDeletion->deleteDetections(ids, ui->deleteImageCheckBox->isChecked(), &error)) {
        QMessageBox::critical(this, QStringLiteral("Delete Failed"), error);
        return;
    }

    loadDetections();

    while (model->rowCount() <= firstRow && model->canFetchMore())
        model->fetchMore();
    const int rowCount = model->rowCount();
    if (rowCount > 0) {
        const int row = std::min(firstRow, rowCount - 1);
        const QModelIndex first = model->index(row, 0);
        selection->select(first, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
        selection->setCurrentIndex(first, QItemSelectionModel::NoUpdate);
    } else {
        ui->imageLabel->clear();
        ui->deleteButton->setEnabled(false);
    }
}

void YoloLogDialog::setPendingDeletion(velmora::PendingDeletion *pending)
{
    if (!pending || pending == pendingDeletion)
        return;
    if (pendingDeletion)
        disconnect(pendingDeletion, nullptr, this, nullptr);
    pendingDeletion = pending;
    connect(pendingDeletion, &velmora::PendingDeletion::pendingChanged, this, [this] {
        const int id = pendingDeletion->latest(int(velmora::PendingDeletion::Kind::Detections));
        undoButton->setVisible(id != 0);
        undoButton->setToolTip(id ? QStringLiteral("Undo: %1").arg(pendingDeletion->description(id)) : QString());
    });
    connect(pendingDeletion, &velmora::PendingDeletion::restored, this, [this](velmora::PendingDeletion::Kind kind) {
        if (kind == velmora::PendingDeletion::Kind::Detections)
            loadDetections();
    });
}
