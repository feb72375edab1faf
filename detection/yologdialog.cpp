#include "detection/yologdialog.h"

#include <QComboBox>
#include <QDateTime>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QItemSelectionModel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPixmap>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollBar>
#include <QSet>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QStyle>
#include <QStyleOptionFrame>
#include <QUrl>

#include <algorithm>
#include <optional>

#include "core/cameranames.h"
#include "faces/dialog/camerafilterbox.h"
#include "detection/yologmodel.h"
#include "faces/analysisdatabase.h"
#include "faces/pendingdeletion.h"
#include "ui_yologdialog.h"

namespace {
// Column positions follow the order of the SELECT list in loadDetections(); change both together.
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
    // initFrom() copies only general widget state, so the frame width is filled in here for
    // sizeFromContents() to add.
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
    // The buttons follow the selection; a query's reset clears it without a signal,
    // so loadDetections updates them too.
    connect(ui->logTableView->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            &YoloLogDialog::updateRowActions);
    connect(ui->logTableView->selectionModel(), &QItemSelectionModel::currentChanged, this,
            &YoloLogDialog::updateRowActions);
    // A camera picked applies at once, with the other fields as they read.
    connect(ui->cameraComboBox, &QComboBox::activated, this, &YoloLogDialog::onSearchClicked);
    connect(ui->openClipButton, &QPushButton::clicked, this, &YoloLogDialog::onOpenClipClicked);
    connect(ui->logTableView, &QAbstractItemView::doubleClicked, this, &YoloLogDialog::onRowDoubleClicked);
    clipOpener = [](const QUrl &clip) { return QDesktopServices::openUrl(clip); };
    clock = [] { return QDateTime::currentDateTime(); };
    pendingReload.setSingleShot(true);
    pendingReload.setInterval(0);
    connect(&pendingReload, &QTimer::timeout, this, &YoloLogDialog::reload);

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

    const QDateTime now = clock();
    ui->fromDateTimeEdit->setDateTime(now.addSecs(-kDaySeconds));
    setTo(now);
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

void YoloLogDialog::setClipOpener(ClipOpener opener)
{
    clipOpener = std::move(opener);
}

void YoloLogDialog::setClock(std::function<QDateTime()> clock)
{
    this->clock = std::move(clock);
}

void YoloLogDialog::setTo(const QDateTime &moment)
{
    ui->toDateTimeEdit->setDateTime(moment);
    toSetByDialog = ui->toDateTimeEdit->dateTime();
}

// Each show event moves the range to the last day and reloads, so a range set before showing does
// not survive. The object filter does.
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
    const QDateTime now = clock();
    ui->fromDateTimeEdit->setDateTime(now.addDays(-1));
    setTo(now);
    loadDetections();
}

void YoloLogDialog::onResetClicked()
{
    const QDateTime now = clock();
    ui->fromDateTimeEdit->setDateTime(now.addSecs(-kDaySeconds));
    setTo(now);
    ui->objectNameEdit->clear();
    ui->cameraComboBox->setCurrentIndex(0);
    loadDetections();
}

void YoloLogDialog::updateCameraChoices()
{
    velmora::refillCameraBox(ui->cameraComboBox, velmora::storedCameraNames(db, QStringLiteral("yolodets")));
}

void YoloLogDialog::loadDetections()
{
    // A store that could not take the clip or camera column yet still lists its rows,
    // without clips, all from the main window's camera.
    const QSqlRecord columns = db.record(QStringLiteral("yolodets"));
    const bool clipColumn = columns.contains(QStringLiteral("clip_path"));
    const bool cameraColumn = columns.contains(QStringLiteral("camera"));
    QString sql = QStringLiteral("\n        SELECT id, object_names, detection_time, captured_image, %1, %2\n"
                                 "        FROM yolodets\n"
                                 "        WHERE detection_time BETWEEN ? AND ?\n    ")
                      .arg(clipColumn ? QStringLiteral("clip_path") : QStringLiteral("NULL AS clip_path"),
                           cameraColumn ? QStringLiteral("camera") : QStringLiteral("NULL AS camera"));

    updateCameraChoices();
    std::optional<QString> camera;
    if (ui->cameraComboBox->currentIndex() > 0)
        camera = ui->cameraComboBox->currentText();
    if (camera && cameraColumn)
        sql +=
            QStringLiteral(" AND ") + velmora::cameranames::shownSql(QStringLiteral("camera")) + QStringLiteral(" = ?");
    else if (camera && *camera != velmora::cameranames::mainName())
        sql += QStringLiteral(" AND 0");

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
    if (camera && cameraColumn)
        query.addBindValue(*camera);
    for (const QString &term : terms)
        query.addBindValue(QStringLiteral("%") + term + QStringLiteral("%"));
    query.exec();

    model->setQuery(std::move(query));
    ui->logTableView->resizeColumnsToContents();
    updateRowActions();
}

void YoloLogDialog::reload()
{
    QTableView *view = ui->logTableView;
    QItemSelectionModel *selection = view->selectionModel();
    const auto idOf = [this](int row) { return model->data(model->index(row, kIdColumn)).toInt(); };

    // Rows are known by their id across queries: new rows come in above them. Each
    // selected row keeps the set of its selected columns (a bit per column).
    QHash<int, quint32> selectedColumns;
    for (const QItemSelectionRange &range : selection->selection()) {
        quint32 columns = 0;
        for (int column = range.left(); column <= range.right() && column < 32; ++column)
            columns |= 1u << column;
        for (int row = range.top(); row <= range.bottom(); ++row)
            selectedColumns[idOf(row)] |= columns;
    }
    const QModelIndex current = selection->currentIndex();
    const int currentId = current.isValid() ? idOf(current.row()) : -1;
    const int horizontalScroll = view->horizontalScrollBar()->value();
    // At the top the view stays at the top, so that new rows show; scrolled down, the
    // row at the top stays there.
    const QModelIndex top = view->indexAt(QPoint(0, 0));
    const int topId = view->verticalScrollBar()->value() > 0 && top.isValid() ? idOf(top.row()) : -1;
    const int fetched = model->rowCount();

    if (ui->toDateTimeEdit->dateTime() == toSetByDialog)
        setTo(clock());
    loadDetections();

    QHash<int, int> rowOfId;
    QSet<int> wanted;
    for (auto it = selectedColumns.cbegin(); it != selectedColumns.cend(); ++it)
        wanted.insert(it.key());
    wanted.insert(currentId);
    wanted.insert(topId);
    wanted.remove(-1);
    int seen = 0;
    const auto indexRows = [&] {
        for (; seen < model->rowCount(); ++seen) {
            const int id = idOf(seen);
            rowOfId.insert(id, seen);
            wanted.remove(id);
        }
    };
    indexRows();
    while (model->rowCount() < fetched && model->canFetchMore()) {
        model->fetchMore();
        indexRows();
    }
    // New rows came in above: one more batch finds rows they pushed past the end, without
    // reading the whole table for a row that was removed.
    if (!wanted.isEmpty() && model->canFetchMore()) {
        model->fetchMore();
        indexRows();
    }

    // Runs of rows with the same columns become one range per run of columns, so that a
    // selection of the whole table comes back as one range, not as every cell.
    QItemSelection restored;
    const auto columnsOf = [&](int row) { return selectedColumns.value(idOf(row), 0); };
    for (int row = 0; row < model->rowCount() && !selectedColumns.isEmpty();) {
        const quint32 columns = columnsOf(row);
        int last = row;
        while (last + 1 < model->rowCount() && columnsOf(last + 1) == columns)
            ++last;
        for (int column = 0; columns != 0 && column < model->columnCount(); ++column) {
            if (!(columns & (1u << column)))
                continue;
            int right = column;
            while (right + 1 < model->columnCount() && (columns & (1u << (right + 1))))
                ++right;
            restored.select(model->index(row, column), model->index(last, right));
            column = right;
        }
        row = last + 1;
    }
    if (!restored.isEmpty())
        selection->select(restored, QItemSelectionModel::ClearAndSelect);
    else if (!selectedColumns.isEmpty())
        ui->imageLabel->clear(); // the rows it showed are gone
    if (rowOfId.contains(currentId))
        selection->setCurrentIndex(model->index(rowOfId.value(currentId), current.column()),
                                   QItemSelectionModel::NoUpdate);
    if (rowOfId.contains(topId))
        view->scrollTo(model->index(rowOfId.value(topId), 0), QAbstractItemView::PositionAtTop);
    else
        view->scrollToTop();
    view->horizontalScrollBar()->setValue(horizontalScroll);
}

void YoloLogDialog::detectionsLogged()
{
    pendingReload.start();
}

int YoloLogDialog::focusRow() const
{
    const QItemSelectionModel *selection = ui->logTableView->selectionModel();
    if (!selection || !selection->hasSelection())
        return -1;
    const QModelIndex current = selection->currentIndex();
    if (current.isValid() && selection->rowIntersectsSelection(current.row(), QModelIndex()))
        return current.row();
    int first = -1;
    for (const QItemSelectionRange &range : selection->selection()) {
        if (first < 0 || range.top() < first)
            first = range.top();
    }
    return first;
}

void YoloLogDialog::updateRowActions()
{
    const int row = focusRow();
    ui->deleteButton->setEnabled(row >= 0);

    const QString clip = row >= 0 ? model->clipPath(row) : QString();
    const bool present = !clip.isEmpty() && QFileInfo::exists(clip);
    ui->openClipButton->setEnabled(present);
    if (row < 0)
        ui->clipLabel->clear();
    else if (clip.isEmpty())
        ui->clipLabel->setText(QStringLiteral("No clip was recorded with this detection."));
    else if (present)
        ui->clipLabel->setText(QStringLiteral("Clip: %1").arg(QFileInfo(clip).fileName()));
    else
        ui->clipLabel->setText(QStringLiteral("Clip not found: %1").arg(QFileInfo(clip).fileName()));
    ui->clipLabel->setToolTip(QDir::toNativeSeparators(clip));
}

void YoloLogDialog::onOpenClipClicked()
{
    openClip(focusRow());
}

void YoloLogDialog::onRowDoubleClicked(const QModelIndex &index)
{
    if (index.isValid())
        openClip(index.row());
}

void YoloLogDialog::openClip(int row)
{
    if (row < 0)
        return;
    // The file may have gone since the row was selected: the label says so then.
    updateRowActions();
    const QString clip = model->clipPath(row);
    if (clip.isEmpty() || !QFileInfo::exists(clip))
        return;
    const QUrl url = QUrl::fromLocalFile(QFileInfo(clip).absoluteFilePath());
    if (!clipOpener || !clipOpener(url))
        ui->clipLabel->setText(QStringLiteral("The clip could not be opened: %1").arg(QFileInfo(clip).fileName()));
}

// The argument holds only newly selected items, so a pure deselection arrives empty and leaves the
// preview as it was.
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
    // A missing file and one that cannot be decoded both give a null pixmap, hence the same text.
    if (pixmap.isNull()) {
        ui->imageLabel->setText(QStringLiteral("Image not found."));
        return;
    }
    // Scaled to the label's size at this moment; a later resize does not rescale it.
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
