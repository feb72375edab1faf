#pragma once

#include <QDialog>
#include <QItemSelection>

#include "faces/visitsummary.h"

class QKeyEvent;
class QPushButton;
class QSqlQuery;
class QStandardItem;
class QStandardItemModel;

namespace velmora {
class PendingDeletion;
}

namespace Ui {
class DatabaseManagerDialog;
}

// "Face Logs": browses and edits the face store (upper pane) and the visit log with
// its expression chart (lower pane), straight on the default database connection.
class DatabaseManagerDialog : public QDialog
{
    Q_OBJECT

public:
    explicit DatabaseManagerDialog(QWidget *parent = nullptr);
    ~DatabaseManagerDialog() override;

    // Deletions go through `pending` (the window's, so its status line can undo them
    // too); until then through one of the dialog's own, made final when it closes.
    void setPendingDeletion(velmora::PendingDeletion *pending);

signals:
    void databaseChanged();
    void faceNameChanged(int faceId, const QString &newName);
    // A face row is gone from the database; the running engine must forget it.
    void faceDeleted(int faceId);

public slots:
    void loadFaces();
    void loadLogs();
    void updateFacePreview(const QItemSelection &selected);
    void loadData();
    void deleteSelectedFace();
    void deleteSelectedLog();
    void filterLogs();
    void displayFaceImage(int faceId);
    void onFaceItemEdited(QStandardItem *item);
    void updateExpressionChart(const QItemSelection &selected);
    void onLogSelectionChanged(const QItemSelection &selected, const QItemSelection &);
    void onDeleteImageCheckboxToggled(bool checked);
    void resetLogsFilter();
    void onToggleExpandCollapse();
    void reloadDataAndRestoreSelection();

protected:
    void keyPressEvent(QKeyEvent *event) override;

private:
    void ensureLogModel();
    void clearPreview();
    void fillLogTable(QSqlQuery &query);
    void showFaceImage(const QString &path);
    void setDefaultDateRange();
    void runVisitQuery(const velmora::VisitFilter &filter);
    // What the From, To and name fields ask for ("To" moved to the present while it follows it).
    velmora::VisitFilter currentFilter();
    // Fills the camera filter with the cameras the visits name, keeping the one chosen.
    void updateCameraChoices();
    void refreshSummary(const velmora::VisitFilter &filter);
    void clearSummary();
    void updateUndoButtons();
    void undoLatest(int kinds);

    Ui::DatabaseManagerDialog *ui = nullptr;
    QStandardItemModel *faceModel = nullptr;
    QStandardItemModel *logModel = nullptr;
    QStandardItemModel *summaryModel = nullptr; // per name, over the visits the table shows
    bool deleteImageFile = true;
    bool treeExpanded = false;
    int lastEditedFaceId = -1;
    bool faceReloadPending = false; // a reload asked for while a name was being typed
    int previewVisitId = -1;        // the visit whose selection put its face in the preview
    velmora::PendingDeletion *ownDeletion = nullptr;
    velmora::PendingDeletion *pendingDeletion = nullptr;
    QPushButton *undoFaceButton = nullptr;
    QPushButton *undoLogButton = nullptr;
    bool toFollowsNow = true; // "To" moves to the present on each load until the user sets it
};
