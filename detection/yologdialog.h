#pragma once

#include <QDateTime>
#include <QDialog>
#include <QSqlDatabase>
#include <QTimer>

#include <functional>

class QItemSelection;
class QModelIndex;
class QPushButton;
class QShowEvent;
class QUrl;
class YoloLogModel;

namespace velmora {
class PendingDeletion;
}

namespace Ui {
class YoloLogDialog;
}

// Browses, filters and deletes the rows the detection reactions wrote into `yolodets`,
// and plays the clip a row's trigger went into.
class YoloLogDialog : public QDialog
{
    Q_OBJECT

public:
    // Hands a clip to whatever plays it; true when that program took it.
    using ClipOpener = std::function<bool(const QUrl &clip)>;

    YoloLogDialog(QWidget *parent, const QSqlDatabase &db);
    ~YoloLogDialog() override;

    // The desktop's player by default; tests watch the call instead of starting one.
    void setClipOpener(ClipOpener opener);
    // Where "now" comes from for the time range (the machine's clock by default).
    void setClock(std::function<QDateTime()> clock);
    // Deletions go through `pending` (the window's, so its status line can undo them
    // too); until then through one of the dialog's own, made final when it closes.
    void setPendingDeletion(velmora::PendingDeletion *pending);

public slots:
    // Runs the filter shown again after rows came or went elsewhere (a new detection, a
    // retention pass): the filter fields stay, "To" keeps up with the present unless the
    // user set it, and the selection and the scrolled-to rows stay where they were.
    void reload();
    // The same once the event that wrote the rows is done (the frame loop's tick must not
    // wait for a query); rows written one after the other give one reload.
    void detectionsLogged();

protected:
    void showEvent(QShowEvent *event) override;

private slots:
    void onSearchClicked();
    void onRowSelected(const QItemSelection &selected);
    void onResetClicked();
    void onDeleteClicked();
    void onRefreshClicked();
    void onOpenClipClicked();
    void onRowDoubleClicked(const QModelIndex &index);

private:
    void loadDetections();
    // Fills the camera filter with the cameras the rows name, keeping the one chosen.
    void updateCameraChoices();
    void setTo(const QDateTime &moment);
    // The row the clip controls speak for: the current row when it is selected, else
    // the first selected row; -1 with nothing selected.
    int focusRow() const;
    // Enables the buttons that act on the selection and says what the row's clip is.
    void updateRowActions();
    void openClip(int row);

    Ui::YoloLogDialog *ui = nullptr;
    QSqlDatabase db;
    YoloLogModel *model = nullptr;
    velmora::PendingDeletion *ownDeletion = nullptr;
    velmora::PendingDeletion *pendingDeletion = nullptr;
    QPushButton *undoButton = nullptr;
    ClipOpener clipOpener;
    std::function<QDateTime()> clock;
    QTimer pendingReload;
    // What the dialog itself last put into "To": while it still reads so, the user has
    // not set it and it moves on with the present.
    QDateTime toSetByDialog;
};
