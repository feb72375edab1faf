#include "faces/dialog/databasemanagerdialog.h"

#include <QChart>
#include <QChartView>
#include <QComboBox>
#include <QDateTime>
#include <QHash>
#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QHeaderView>
#include <QIcon>
#include <QKeyEvent>
#include <QBoxLayout>
#include <QPushButton>
#include <QMessageBox>
#include <QPieSeries>
#include <QPieSlice>
#include <QPixmap>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QStandardItemModel>
#include <QStyledItemDelegate>
#include <QTimeZone>
#include <QSignalBlocker>
#include <QTimer>

#include <algorithm>

#include "core/cameranames.h"
#include "faces/dialog/camerafilterbox.h"
#include "core/logging.h"
#include "faces/analysisdatabase.h"
#include "faces/pendingdeletion.h"
#include "faces/visitlog.h"
#include "faces/visitsummary.h"
#include "ui_databasemanagerdialog.h"

namespace {

const QString kTimeFormat = QStringLiteral("yyyy-MM-dd HH:mm:ss");

// A file opened read-only may predate the camera column: its visits are all the main window's.
QString visitQuery(bool cameraColumn)
{
    return QStringLiteral("SELECT logs.id, logs.face_id, faces.name, logs.entrance_time, logs.exit_time,"
                          " logs.angry_count, logs.disgust_count, logs.fearful_count, logs.happy_count,"
                          " logs.neutral_count, logs.sad_count, logs.surprised_count, %1"
                          " FROM logs LEFT JOIN faces ON logs.face_id = faces.id")
        .arg(cameraColumn ? QStringLiteral("logs.camera") : QStringLiteral("NULL"));
}

constexpr int kFirstCountColumn = 5;
constexpr int kCameraColumn = 12; // last, so the columns before it keep their places

// The summary sorts by these rather than by its texts ("10" before "9", "1h" before "59m").
constexpr int kSortRole = Qt::UserRole + 1;

enum SummaryColumn { kSummaryName, kSummaryVisits, kSummaryTime, kSummaryFirst, kSummaryLast, kSummaryExpression };

// first_seen comes from SQLite's datetime('now') / CURRENT_TIMESTAMP, which is UTC,
// while visit times are stored in local time: show it in the visits' local form.
// Asking the system for the local time is slow (tens of microseconds, ten thousand faces
// took a quarter of a second); zones change their offset on the hour, so one answer per
// hour serves every face first seen in that hour.
QString storedUtcToLocal(const QString &stored, QHash<QString, int> &offsetsByHour)
{
    QDateTime utc = QDateTime::fromString(stored, kTimeFormat);
    if (!utc.isValid())
        return stored;
    utc.setTimeZone(QTimeZone::utc());
    const QString hour = stored.left(13);
    auto offset = offsetsByHour.constFind(hour);
    if (offset == offsetsByHour.constEnd())
        offset = offsetsByHour.insert(hour, utc.toLocalTime().offsetFromUtc());
    return utc.addSecs(*offset).toString(kTimeFormat);
}

const char *const kExpressionLabels[] = {"Angry", "Disgust", "Fearful", "Happy", "Neutral", "Sad", "Surprised"};

// A cell that cannot be edited. Its flags are answered by data() rather than stored
// beside its text: a month of visits is some 200 000 cells, and storing the flags took
// about a third of the time it took to make them.
class ReadOnlyItem : public QStandardItem
{
public:
    explicit ReadOnlyItem(const QString &text)
        : QStandardItem(text)
    {}

    // A copy stays read-only.
    QStandardItem *clone() const override { return new ReadOnlyItem(*this); }

    QVariant data(int role) const override
    {
        QVariant value = QStandardItem::data(role);
        if (role == kFlagsRole && !value.isValid())
            return int(Qt::ItemIsSelectable | Qt::ItemIsEnabled | Qt::ItemIsDragEnabled | Qt::ItemIsDropEnabled);
        return value;
    }

    // Where QStandardItem keeps an item's flags (see QStandardItem::flags()).
    static constexpr int kFlagsRole = Qt::UserRole - 1;
};

QStandardItem *readOnlyItem(const QString &text)
{
    return new ReadOnlyItem(text);
}

// The image cell keeps the file's whole path here; it shows the file name.
constexpr int kPathRole = Qt::UserRole + 2;

// The image cell of a face: with thousands of faces, reading every thumbnail up front
// holds the dialog for seconds, so each is read when a view first asks for it.
class ThumbnailItem : public ReadOnlyItem
{
public:
    explicit ThumbnailItem(const QString &path)
        : ReadOnlyItem(QFileInfo(path).fileName())
    {
        setData(path, kPathRole);
        setToolTip(path);
    }

    QVariant data(int role) const override
    {
        if (role != Qt::DecorationRole)
            return ReadOnlyItem::data(role);
        if (!thumbnailRead) {
            const QString path = ReadOnlyItem::data(kPathRole).toString();
            thumbnail = QIcon(QPixmap(path).scaled(64, 64, Qt::KeepAspectRatio, Qt::SmoothTransformation));
            thumbnailRead = true;
        }
        return thumbnail;
    }

private:
    mutable QIcon thumbnail;
    mutable bool thumbnailRead = false;
};

// Knows whether one of its editors is open, so a reload can wait for a name being typed.
class EditTrackingDelegate : public QStyledItemDelegate
{
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    QWidget *createEditor(QWidget *parent, const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        QWidget *editor = QStyledItemDelegate::createEditor(parent, option, index);
        if (editor)
            ++openEditors;
        return editor;
    }
    void destroyEditor(QWidget *editor, const QModelIndex &index) const override
    {
        openEditors = std::max(0, openEditors - 1);
        QStyledItemDelegate::destroyEditor(editor, index);
    }
    bool isEditing() const { return openEditors > 0; }

private:
    mutable int openEditors = 0;
};

// Puts `widget` (hidden) right after `beside` in whichever box layout below `layout` holds it.
bool insertBeside(QLayout *layout, QWidget *widget, QWidget *beside)
{
    if (!layout)
        return false;
    if (auto *box = qobject_cast<QBoxLayout *>(layout)) {
        const int at = box->indexOf(beside);
        if (at >= 0) {
            box->insertWidget(at + 1, widget);
            widget->hide();
            return true;
        }
    }
    for (int i = 0; i < layout->count(); ++i) {
        if (insertBeside(layout->itemAt(i)->layout(), widget, beside))
            return true;
        if (QWidget *inner = layout->itemAt(i)->widget()) {
            if (insertBeside(inner->layout(), widget, beside))
                return true;
        }
    }
    return false;
}

} // namespace

DatabaseManagerDialog::DatabaseManagerDialog(QWidget *parent)
    : QDialog(parent)
    , ui(new Ui::DatabaseManagerDialog)
{
    ui->setupUi(this);
    setWindowTitle(QStringLiteral("Face Logs"));

    ui->splitterLogListChart->setSizes({200, 150});
    // Empty until a face is picked.
    ui->faceImageLabel->clear();

    ui->dateTimeEditFrom->setCalendarPopup(true);
    ui->dateTimeEditTo->setCalendarPopup(true);
    // Set before the connections below, so building the dialog runs no filter.
    setDefaultDateRange();

    faceModel = new QStandardItemModel(this);
    faceModel->setHorizontalHeaderLabels(
        {QStringLiteral("Face"), QStringLiteral("Name"), QStringLiteral("First Seen"), QStringLiteral("Image")});
    ui->facesView->setModel(faceModel);
    // Big enough to tell faces apart in the image column.
    ui->facesView->setIconSize(QSize(40, 40));
    auto *nameDelegate = new EditTrackingDelegate(ui->facesView);
    ui->facesView->setItemDelegate(nameDelegate);
    // A reload held back for an open editor runs once the editor has gone.
    connect(nameDelegate, &QAbstractItemDelegate::closeEditor, this, [this] {
        if (faceReloadPending)
            QTimer::singleShot(0, this, &DatabaseManagerDialog::loadFaces);
    });

    logModel = new QStandardItemModel(this);
    // The same labels before and after a filter: the columns do not change.
    logModel->setHorizontalHeaderLabels({QStringLiteral("ID"), QStringLiteral("Face ID"), QStringLiteral("Name"),
                                         QStringLiteral("Entrance"), QStringLiteral("Exit"), QStringLiteral("Angry"),
                                         QStringLiteral("Disgust"), QStringLiteral("Fearful"), QStringLiteral("Happy"),
                                         QStringLiteral("Neutral"), QStringLiteral("Sad"), QStringLiteral("Surprised"),
                                         QStringLiteral("Camera")});
    ui->logsView->setModel(logModel);
    ui->logsView->verticalHeader()->hide();

    summaryModel = new QStandardItemModel(this);
    summaryModel->setHorizontalHeaderLabels({QStringLiteral("Name"), QStringLiteral("Visits"),
                                             QStringLiteral("Total Time"), QStringLiteral("First Visit"),
                                             QStringLiteral("Last Visit"), QStringLiteral("Top Expression")});
    summaryModel->setSortRole(kSortRole);
    // A first click puts the most visits, the longest time and the latest last visit on
    // top, and the other columns from A or from the earliest; without this a click would
    // keep the order of the column sorted before.
    for (int column = kSummaryName; column <= kSummaryExpression; ++column) {
        const bool largestFirst = column == kSummaryVisits || column == kSummaryTime || column == kSummaryLast;
        summaryModel->setHeaderData(column, Qt::Horizontal,
                                    int(largestFirst ? Qt::DescendingOrder : Qt::AscendingOrder),
                                    Qt::InitialSortOrderRole);
    }
    ui->summaryView->setModel(summaryModel);
    ui->summaryView->verticalHeader()->hide();
    ui->summaryView->setSelectionBehavior(QAbstractItemView::SelectRows);
    ui->summaryView->setSelectionMode(QAbstractItemView::SingleSelection);
    ui->summaryView->setAlternatingRowColors(true);
    ui->summaryView->horizontalHeader()->setStretchLastSection(true);
    ui->summaryView->setSortingEnabled(true);
    ui->summaryView->horizontalHeader()->setSortIndicator(kSummaryVisits, Qt::DescendingOrder);
    // Delete Log acts on the visit table, which the summary hides.
    connect(ui->logTabs, &QTabWidget::currentChanged, this,
            [this] { ui->deleteLogButton->setEnabled(ui->logTabs->currentWidget() != ui->summaryTab); });
    // Column widths come from the rows in view and a hundred more: measuring a thousand
    // rows on every reload held the window (and the running video) for a tenth of a second.
    ui->logsView->horizontalHeader()->setResizeContentsPrecision(100);
    ui->logsView->verticalHeader()->setResizeContentsPrecision(100);
    // The same for the face tree, whose image column would read a thousand thumbnails.
    ui->facesView->header()->setResizeContentsPrecision(100);

    connect(ui->facesView->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            &DatabaseManagerDialog::updateFacePreview);
    connect(faceModel, &QStandardItemModel::itemChanged, this, &DatabaseManagerDialog::onFaceItemEdited);
    connect(ui->logsView->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            &DatabaseManagerDialog::onLogSelectionChanged);

    loadFaces();
    loadLogs();

    // A deletion can be taken back for a while: an Undo beside each Delete, shown while it can.
    undoFaceButton = new QPushButton(QStringLiteral("Undo"), this);
    undoFaceButton->setObjectName(QStringLiteral("undoFaceButton"));
    undoLogButton = new QPushButton(QStringLiteral("Undo"), this);
    undoLogButton->setObjectName(QStringLiteral("undoLogButton"));
    insertBeside(ui->deleteFaceButton->parentWidget()->layout(), undoFaceButton, ui->deleteFaceButton);
    insertBeside(ui->deleteLogButton->parentWidget()->layout(), undoLogButton, ui->deleteLogButton);
    connect(undoFaceButton, &QPushButton::clicked, this,
            [this] { undoLatest(int(velmora::PendingDeletion::Kind::Face)); });
    connect(undoLogButton, &QPushButton::clicked, this,
            [this] { undoLatest(int(velmora::PendingDeletion::Kind::Visit)); });
    ownDeletion = new velmora::PendingDeletion(QString(), this);
    setPendingDeletion(ownDeletion);

    connect(ui->refreshButton, &QPushButton::clicked, this, &DatabaseManagerDialog::loadData);
    connect(ui->deleteFaceButton, &QPushButton::clicked, this, &DatabaseManagerDialog::deleteSelectedFace);
    connect(ui->toggleExpandButton, &QPushButton::clicked, this, &DatabaseManagerDialog::onToggleExpandCollapse);
    connect(ui->deleteLogButton, &QPushButton::clicked, this, &DatabaseManagerDialog::deleteSelectedLog);
    connect(ui->filterLogsButton, &QPushButton::clicked, this, &DatabaseManagerDialog::filterLogs);
    connect(ui->resetLogsButton, &QPushButton::clicked, this, &DatabaseManagerDialog::resetLogsFilter);
    connect(ui->checkBoxDeleteImage, &QCheckBox::toggled, this, &DatabaseManagerDialog::onDeleteImageCheckboxToggled);
    connect(ui->dateTimeEditFrom, &QDateTimeEdit::dateTimeChanged, this, &DatabaseManagerDialog::filterLogs);
    // The dialog sets "To" only with its signals blocked: a change seen here is the user's,
    // and from then on "To" stays where it was put instead of following the present.
    connect(ui->dateTimeEditTo, &QDateTimeEdit::dateTimeChanged, this, [this] {
        toFollowsNow = false;
        filterLogs();
    });
    // A camera picked applies at once, like a date; the list itself changes only on loads.
    connect(ui->cameraComboBox, &QComboBox::activated, this, &DatabaseManagerDialog::filterLogs);
    connect(ui->logFilterEdit, &QLineEdit::returnPressed, this, [this] {
        ui->filterLogsButton->click();
        ui->filterLogsButton->setFocus();
    });
}

void DatabaseManagerDialog::keyPressEvent(QKeyEvent *event)
{
    // Return that a widget leaves unused would press the dialog's default button, the
    // first push button ("Collapse All"). A date field has already filtered by then
    // (it re-reads its text on Return and reports the date), the name field too
    // (returnPressed); in the tree or the table Return presses nothing.
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);
}

DatabaseManagerDialog::~DatabaseManagerDialog()
{
    // The dialog's own deletions become final now, while the dialog can still hear of it.
    if (pendingDeletion)
        disconnect(pendingDeletion, nullptr, this, nullptr);
    delete ownDeletion;
    delete ui;
}

void DatabaseManagerDialog::setDefaultDateRange()
{
    ui->dateTimeEditFrom->setDateTime(QDateTime(QDate::currentDate().addDays(-7), QTime(0, 0, 0)));
    ui->dateTimeEditTo->setDateTime(QDateTime::currentDateTime());
}

void DatabaseManagerDialog::loadFaces()
{
    // A face enrolled while a name is being typed would clear the tree and the typing
    // with it: the reload waits until the editor closes.
    const auto *delegate = static_cast<const EditTrackingDelegate *>(ui->facesView->itemDelegate());
    if (delegate->isEditing()) {
        faceReloadPending = true;
        return;
    }
    faceReloadPending = false;
    faceModel->clear();
    faceModel->setHorizontalHeaderLabels({QStringLiteral("ID"), QStringLiteral("Name"), QStringLiteral("First Seen"),
                                          QStringLiteral("Representative Image")});

    QSqlQuery query(QSqlDatabase::database());
    // Read once, front to back: a scrollable query would keep a copy of every value.
    query.setForwardOnly(true);
    if (query.prepare(QStringLiteral("SELECT id, name, first_seen, representative_image FROM faces")) && query.exec()) {
        QHash<QString, QStandardItem *> groups;
        QHash<QString, int> offsetsByHour;
        while (query.next()) {
            const QString id = query.value(0).toString();
            const QString name = query.value(1).toString();
            const QString firstSeen = storedUtcToLocal(query.value(2).toString(), offsetsByHour);
            const QString path = query.value(3).toString();

            // Items are complete before they enter the model: a change to an item that
            // is already in it would come back through itemChanged as an edit.
            QStandardItem *group = groups.value(name);
            if (!group) {
                group = new QStandardItem(name);
                group->setEditable(true);
                faceModel->appendRow(
                    {group, readOnlyItem(QString()), readOnlyItem(QString()), readOnlyItem(QString())});
                groups.insert(name, group);
            }

            auto *nameItem = new QStandardItem(name);
            nameItem->setEditable(true);
            QStandardItem *imageItem = nullptr;
            if (QFileInfo::exists(path)) {
                imageItem = new ThumbnailItem(path);
            } else {
                imageItem = readOnlyItem(QStringLiteral("Missing"));
                imageItem->setData(path, kPathRole);
                if (!path.isEmpty())
                    imageItem->setToolTip(path);
            }
            group->appendRow({readOnlyItem(id), nameItem, readOnlyItem(firstSeen), imageItem});
        }
    }

    ui->facesView->setModel(faceModel);
    ui->facesView->setAlternatingRowColors(true);
    ui->facesView->setSelectionBehavior(QAbstractItemView::SelectRows);
    ui->facesView->setUniformRowHeights(false);
    ui->facesView->expandAll();
    ui->toggleExpandButton->setText(QStringLiteral("Collapse All"));
    treeExpanded = true;
    for (int column : {0, 1, 2, 3})
        ui->facesView->resizeColumnToContents(column);
}

void DatabaseManagerDialog::ensureLogModel()
{
    if (logModel) {
        logModel->removeRows(0, logModel->rowCount());
        return;
    }
    logModel = new QStandardItemModel(this);
    ui->logsView->setModel(logModel);
    connect(ui->logsView->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            &DatabaseManagerDialog::onLogSelectionChanged);
}

void DatabaseManagerDialog::fillLogTable(QSqlQuery &query)
{
    const int columns = query.record().count();
    while (query.next()) {
        QList<QStandardItem *> row;
        row.reserve(columns);
        for (int column = 0; column < columns; ++column) {
            const QString text = query.value(column).toString();
            row.append(readOnlyItem(column == kCameraColumn ? velmora::cameranames::shown(text) : text));
        }
        logModel->appendRow(row);
    }
    ui->logsView->resizeColumnsToContents();
}

void DatabaseManagerDialog::loadLogs()
{
    // A reload (Refresh, a visit the window reports) keeps what the fields ask for.
    ensureLogModel();
    updateCameraChoices();
    runVisitQuery(currentFilter());
}

velmora::VisitFilter DatabaseManagerDialog::currentFilter()
{
    QDateTime to = ui->dateTimeEditTo->dateTime();
    if (toFollowsNow) {
        to = QDateTime::currentDateTime();
        // Not under the user's cursor: a field being typed in keeps its text.
        if (!ui->dateTimeEditTo->hasFocus()) {
            const QSignalBlocker blocker(ui->dateTimeEditTo);
            ui->dateTimeEditTo->setDateTime(to);
        }
    }
    const QString name = ui->logFilterEdit->text().trimmed();
    // The edits' date-times keep their offsets, which their texts would lose in the
    // hour the autumn change repeats. The typed name stays a bound value; its % and _
    // work as LIKE wildcards.
    velmora::VisitFilter filter =
        velmora::VisitFilter::between(ui->dateTimeEditFrom->dateTime(), to,
                                      name.isEmpty() ? QString() : QStringLiteral("%") + name + QStringLiteral("%"));
    if (ui->cameraComboBox->currentIndex() > 0)
        filter.camera = ui->cameraComboBox->currentText();
    return filter;
}

void DatabaseManagerDialog::updateCameraChoices()
{
    velmora::refillCameraBox(ui->cameraComboBox,
                             velmora::storedCameraNames(QSqlDatabase::database(), QStringLiteral("logs")));
}

// The visit table and the summary read the same filter, so they always count the same visits.
void DatabaseManagerDialog::runVisitQuery(const velmora::VisitFilter &requested)
{
    velmora::VisitFilter filter = requested;
    filter.utcColumns = velmora::hasVisitMomentColumns(QSqlDatabase::database());
    filter.cameraColumn = velmora::hasCameraColumn(QSqlDatabase::database(), QStringLiteral("logs"));
    QSqlQuery query(QSqlDatabase::database());
    query.setForwardOnly(true);
    query.prepare(visitQuery(filter.cameraColumn) + filter.whereClause() + filter.orderClause());
    for (const QVariant &value : filter.boundValues())
        query.addBindValue(value);
    if (!query.exec()) {
        qCWarning(lcFaces) << "Failed to filter logs:" << query.lastError().text();
        clearSummary();
        return;
    }
    fillLogTable(query);
    refreshSummary(filter);
}

void DatabaseManagerDialog::clearSummary()
{
    summaryModel->removeRows(0, summaryModel->rowCount());
}

void DatabaseManagerDialog::refreshSummary(const velmora::VisitFilter &filter)
{
    clearSummary();
    const QDateTime now = QDateTime::currentDateTime();
    velmora::VisitSummary visitSummary;
    if (!visitSummary.load(filter, now)) {
        qCWarning(lcFaces) << "Failed to summarise visits:" << visitSummary.lastError();
        return;
    }
    const QString nowText = now.toString(kTimeFormat);
    const QList<velmora::NameSummary> &rows = visitSummary.rows();
    for (const velmora::NameSummary &row : rows) {
        QStandardItem *name = readOnlyItem(row.name);
        // Names sort without regard to case; equal ones keep the binary order they came in.
        name->setData(row.name.toCaseFolded(), kSortRole);

        QStandardItem *visits = readOnlyItem(row.openVisits > 0
                                                 ? QStringLiteral("%1 (%2 open)").arg(row.visits).arg(row.openVisits)
                                                 : QString::number(row.visits));
        visits->setData(row.visits, kSortRole);

        QStandardItem *time = readOnlyItem(velmora::visitlog::readableDuration(row.totalSeconds));
        time->setData(row.totalSeconds, kSortRole);
        if (row.openVisits > 0)
            time->setToolTip(QStringLiteral("Open visits counted up to %1").arg(nowText));
        for (QStandardItem *figure : {visits, time})
            figure->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);

        // By the moment: local texts do not sort across the autumn change.
        QStandardItem *first = readOnlyItem(row.firstVisit);
        first->setData(row.firstVisitUtc, kSortRole);
        QStandardItem *last = readOnlyItem(row.lastVisit);
        last->setData(row.lastVisitUtc, kSortRole);

        const int top = row.topExpression();
        const QString label = top >= 0 ? QString::fromLatin1(kExpressionLabels[top]) : QString();
        QStandardItem *expression = readOnlyItem(label);
        expression->setData(label, kSortRole);
        if (top >= 0) {
            expression->setToolTip(QStringLiteral("%1: %2 of %3 frames")
                                       .arg(label)
                                       .arg(row.expressionCounts[top])
                                       .arg(row.classifiedFrames()));
        }
        summaryModel->appendRow({name, visits, time, first, last, expression});
    }
    const QHeaderView *header = ui->summaryView->horizontalHeader();
    summaryModel->sort(header->sortIndicatorSection(), header->sortIndicatorOrder());
    ui->summaryView->resizeColumnsToContents();
}

void DatabaseManagerDialog::updateFacePreview(const QItemSelection &selected)
{
    if (!ui->facesView->selectionModel()->hasSelection()) {
        // Nothing picked: nothing to show, and nothing is missing either.
        ui->faceImageLabel->clear();
        previewVisitId = -1;
        return;
    }
    const QModelIndexList indexes = selected.indexes();
    if (indexes.isEmpty())
        return;
    // A face picked in the tree; a visit that picked it sets its id right after.
    previewVisitId = -1;
    const QModelIndex first = indexes.first();
    showFaceImage(first.sibling(first.row(), 3).data(kPathRole).toString());
}

void DatabaseManagerDialog::showFaceImage(const QString &path)
{
    const QPixmap pixmap(path);
    if (pixmap.isNull()) {
        ui->faceImageLabel->clear();
        ui->faceImageLabel->setText(QStringLiteral("Image not found"));
        return;
    }
    ui->faceImageLabel->setPixmap(
        pixmap.scaled(ui->faceImageLabel->size(), Qt::KeepAspectRatio, Qt::SmoothTransformation));
}

void DatabaseManagerDialog::clearPreview()
{
    ui->facesView->selectionModel()->clearSelection();
    ui->faceImageLabel->clear();
    previewVisitId = -1;
}

void DatabaseManagerDialog::loadData()
{
    loadFaces();
    loadLogs();
}

void DatabaseManagerDialog::deleteSelectedFace()
{
    const QModelIndex current = ui->facesView->currentIndex();
    if (!current.isValid())
        return;
    if (!current.parent().isValid()) {
        QMessageBox::warning(this, QStringLiteral("Invalid Selection"),
                             QStringLiteral("Please select a specific face, not a group name."), QMessageBox::Ok);
        return;
    }
    const int faceId = current.sibling(current.row(), 0).data().toInt();

    // The rows go now and can be put back for a while; the image goes only once that is over.
    QString error;
    if (pendingDeletion->deleteFace(faceId, deleteImageFile, &error)) {
        emit faceDeleted(faceId);
        clearPreview();
    } else {
        qCWarning(lcFaces) << "Failed to delete face:" << error;
    }

    loadFaces();
    loadLogs();
}

void DatabaseManagerDialog::deleteSelectedLog()
{
    const QModelIndex current = ui->logsView->currentIndex();
    if (!current.isValid())
        return;
    const int visitId = logModel->index(current.row(), 0).data().toInt();

    QString error;
    if (!pendingDeletion->deleteVisit(visitId, &error))
        qCWarning(lcFaces) << "Failed to delete log:" << error;
    else if (visitId == previewVisitId)
        clearPreview();
    loadLogs();
}

void DatabaseManagerDialog::filterLogs()
{
    ensureLogModel();
    updateCameraChoices();
    runVisitQuery(currentFilter());
}

void DatabaseManagerDialog::displayFaceImage(int faceId)
{
    QSqlQuery query(QSqlDatabase::database());
    query.prepare(QStringLiteral("SELECT representative_image FROM faces WHERE id = :id"));
    query.bindValue(QStringLiteral(":id"), faceId);
    if (query.exec() && query.next()) {
        showFaceImage(query.value(0).toString());
        return;
    }
    ui->faceImageLabel->clear();
    ui->faceImageLabel->setText(QStringLiteral("No image data"));
}

void DatabaseManagerDialog::onFaceItemEdited(QStandardItem *item)
{
    if (!item)
        return;
    const QString newName = item->text();
    const int column = item->column();

    auto writeName = [&newName](int faceId) {
        QSqlQuery query(QSqlDatabase::database());
        query.prepare(QStringLiteral("UPDATE faces SET name = ? WHERE id = ?"));
        query.addBindValue(newName);
        query.addBindValue(faceId);
        if (query.exec())
            return true;
        qCWarning(lcFaces) << "Failed to update name for face ID" << faceId << ":" << query.lastError().text();
        return false;
    };

    if (!item->parent() && column == 0) {
        for (int row = 0; row < item->rowCount(); ++row) {
            const QStandardItem *idItem = item->child(row, 0);
            if (!idItem)
                continue;
            const int faceId = idItem->text().toInt();
            if (writeName(faceId))
                emit faceNameChanged(faceId, newName);
        }
        // Rebuild after itemChanged has returned; clearing the model inside it is unsafe.
        QTimer::singleShot(0, this, &DatabaseManagerDialog::loadData);
        return;
    }

    if (column == 1) {
        // Only a face row carries an id; a group row's other cells are not names.
        QStandardItem *group = item->parent();
        const QStandardItem *idItem = group ? group->child(item->row(), 0) : nullptr;
        bool isId = false;
        const int faceId = idItem ? idItem->text().toInt(&isId) : 0;
        if (!isId)
            return;
        if (writeName(faceId)) {
            emit faceNameChanged(faceId, newName);
            lastEditedFaceId = faceId;
            QTimer::singleShot(0, this, &DatabaseManagerDialog::reloadDataAndRestoreSelection);
        }
    }
}

void DatabaseManagerDialog::updateExpressionChart(const QItemSelection &selected)
{
    const QModelIndexList indexes = selected.indexes();
    if (indexes.isEmpty())
        return;
    const int row = indexes.first().row();

    int counts[7] = {};
    int total = 0;
    for (int i = 0; i < 7; ++i) {
        const QStandardItem *cell = logModel->item(row, kFirstCountColumn + i);
        counts[i] = cell ? cell->text().toInt() : 0;
        total += counts[i];
    }

    auto *series = new QPieSeries;
    for (int i = 0; i < 7; ++i) {
        if (counts[i] <= 0)
            continue;
        const QString label = QString::fromLatin1(kExpressionLabels[i]);
        QPieSlice *slice = series->append(label, counts[i]);
        const double percent = total > 0 ? counts[i] * 100.0 / total : 0.0;
        slice->setLabel(QStringLiteral("%1 (%2%)").arg(label).arg(percent, 0, 'f', 1));
        slice->setLabelVisible(true);
    }

    auto *chart = new QChart;
    // Which visit the slices count: the face's name (its id when the name is empty) and
    // when it came.
    const QStandardItem *faceCell = logModel->item(row, 1);
    const QStandardItem *nameCell = logModel->item(row, 2);
    const QStandardItem *entranceCell = logModel->item(row, 3);
    QString who = nameCell ? nameCell->text() : QString();
    if (who.isEmpty() && faceCell)
        who = QStringLiteral("Face %1").arg(faceCell->text());
    chart->setTitle(QStringLiteral("%1, visit of %2").arg(who, entranceCell ? entranceCell->text() : QString()));
    // The pane is narrow and the legend takes its right side: a smaller pie and
    // slightly smaller text leave the outside labels room instead of eliding them.
    series->setPieSize(0.45);
    QFont labelFont = chart->font();
    labelFont.setPointSizeF(labelFont.pointSizeF() * 0.85);
    for (QPieSlice *slice : series->slices())
        slice->setLabelFont(labelFont);
    chart->legend()->setFont(labelFont);
    chart->setMargins(QMargins(4, 4, 4, 4));
    chart->addSeries(series);
    chart->legend()->setAlignment(Qt::AlignRight);
    chart->setAnimationOptions(QChart::AllAnimations);
    QChart *previous = ui->chartView->chart();
    ui->chartView->setChart(chart);
    // The view hands the old chart back instead of deleting it.
    if (previous && previous != chart)
        previous->deleteLater();
}

void DatabaseManagerDialog::onLogSelectionChanged(const QItemSelection &selected, const QItemSelection &)
{
    const QModelIndexList indexes = selected.indexes();
    if (indexes.isEmpty())
        return;
    const int row = indexes.first().row();
    const QStandardItem *visitCell = logModel->item(row, 0);
    const int visitId = visitCell ? visitCell->text().toInt() : -1;
    const QStandardItem *faceCell = logModel->item(row, 1);
    bool hasFace = false;
    const int faceId = faceCell ? faceCell->text().toInt(&hasFace) : 0;

    for (int g = 0; hasFace && g < faceModel->rowCount(); ++g) {
        const QStandardItem *group = faceModel->item(g, 0);
        if (!group)
            continue;
        for (int r = 0; r < group->rowCount(); ++r) {
            const QStandardItem *idItem = group->child(r, 0);
            bool isId = false;
            if (!idItem || idItem->text().toInt(&isId) != faceId || !isId)
                continue;
            // Selected and current together: Delete acts on the face shown as selected.
            const QModelIndex index = idItem->index();
            ui->facesView->selectionModel()->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect
                                                                        | QItemSelectionModel::Rows);
            ui->facesView->scrollTo(index);
            // The preview now shows this visit's face, and goes when the visit does.
            previewVisitId = visitId;
            updateExpressionChart(selected);
            return;
        }
    }
    updateExpressionChart(selected);
}

void DatabaseManagerDialog::onDeleteImageCheckboxToggled(bool checked)
{
    deleteImageFile = checked;
}

void DatabaseManagerDialog::resetLogsFilter()
{
    // One filter at the end instead of one per changed date.
    const bool fromBlocked = ui->dateTimeEditFrom->blockSignals(true);
    const bool toBlocked = ui->dateTimeEditTo->blockSignals(true);
    setDefaultDateRange();
    toFollowsNow = true;
    ui->logFilterEdit->clear();
    ui->cameraComboBox->setCurrentIndex(0);
    ui->dateTimeEditFrom->blockSignals(fromBlocked);
    ui->dateTimeEditTo->blockSignals(toBlocked);
    filterLogs();
}

void DatabaseManagerDialog::onToggleExpandCollapse()
{
    if (treeExpanded) {
        ui->facesView->collapseAll();
        ui->toggleExpandButton->setText(QStringLiteral("Expand All"));
    } else {
        ui->facesView->expandAll();
        ui->toggleExpandButton->setText(QStringLiteral("Collapse All"));
    }
    treeExpanded = !treeExpanded;
}

void DatabaseManagerDialog::reloadDataAndRestoreSelection()
{
    loadFaces();
    loadLogs();
    if (lastEditedFaceId < 0)
        return;

    // The renamed face stays the selected one, now under its new name. No editor opens
    // here: an editor the user did not ask for takes the next keys as another face's name.
    const int faceId = lastEditedFaceId;
    lastEditedFaceId = -1;
    for (int g = 0; g < faceModel->rowCount(); ++g) {
        const QStandardItem *group = faceModel->item(g, 0);
        if (!group)
            continue;
        for (int r = 0; r < group->rowCount(); ++r) {
            const QStandardItem *idItem = group->child(r, 0);
            const QStandardItem *nameItem = group->child(r, 1);
            if (!idItem || !nameItem || idItem->text().toInt() != faceId)
                continue;
            const QModelIndex index = nameItem->index();
            ui->facesView->selectionModel()->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect
                                                                        | QItemSelectionModel::Rows);
            ui->facesView->scrollTo(index);
            return;
        }
    }
}

void DatabaseManagerDialog::setPendingDeletion(velmora::PendingDeletion *pending)
{
    if (!pending || pending == pendingDeletion)
        return;
    if (pendingDeletion)
        disconnect(pendingDeletion, nullptr, this, nullptr);
    pendingDeletion = pending;
    connect(pendingDeletion, &velmora::PendingDeletion::pendingChanged, this,
            &DatabaseManagerDialog::updateUndoButtons);
    // Rows put back, from here or from the window's status line, show again.
    connect(pendingDeletion, &velmora::PendingDeletion::restored, this, [this](velmora::PendingDeletion::Kind kind) {
        if (kind == velmora::PendingDeletion::Kind::Face)
            loadFaces();
        if (kind != velmora::PendingDeletion::Kind::Detections)
            loadLogs();
    });
    updateUndoButtons();
}

void DatabaseManagerDialog::updateUndoButtons()
{
    const std::pair<QPushButton *, velmora::PendingDeletion::Kind> buttons[] = {
        {undoFaceButton, velmora::PendingDeletion::Kind::Face}, {undoLogButton, velmora::PendingDeletion::Kind::Visit}};
    for (const auto &[button, kind] : buttons) {
        const int id = pendingDeletion->latest(int(kind));
        button->setVisible(id != 0);
        button->setToolTip(id ? QStringLiteral("Undo: %1").arg(pendingDeletion->description(id)) : QString());
    }
}

void DatabaseManagerDialog::undoLatest(int kinds)
{
    const int id = pendingDeletion->latest(kinds);
    QString error;
    if (id && !pendingDeletion->undo(id, &error))
        qCWarning(lcFaces) << "Failed to undo the deletion:" << error;
}
