#pragma once

#include <QDialog>
#include <QSqlDatabase>

class QItemSelection;
class QPushButton;
class QShowEvent;
class QSqlQueryModel;

namespace velmora {
class PendingDeletion;
}

namespace Ui {
class YoloLogDialog;
}

// Browses, filters and deletes the rows the detection reactions wrote into `yolodets`.
class YoloLogDialog : public QDialog
{
    Q_OBJECT

public:
    YoloLogDialog(QWidget *parent, const QSqlDatabase &db);
    ~YoloLogDialog() override;

    // Deletions go through `pending` (the window's, so its status line can undo them
    // too); until then through one of the dialog's own, made final when it closes.
    void setPendingDeletion(velmora::PendingDeletion *pending);

public slots:
    // Runs the filter shown again, as when rows were removed elsewhere.
    void reload() { loadDetections(); }

protected:
    void showEvent(QShowEvent *event) override;

private slots:
    void onSearchClicked();
    void onRowSelected(const QItemSelection &selected);
    void onResetClicked();
    void onDeleteClicked();
    void onRefreshClicked();

private:
    void loadDetections();

    Ui::YoloLogDialog *ui = nullptr;
    QSqlDatabase db;
    QSqlQueryModel *model = nullptr;
    velmora::PendingDeletion *ownDeletion = nullptr;
    velmora::PendingDeletion *pendingDeletion = nullptr;
    QPushButton *undoButton = nullptr;
};
