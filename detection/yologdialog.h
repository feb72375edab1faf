#pragma once

#include <QDialog>
#include <QSqlDatabase>

class QItemSelection;
class QShowEvent;
class QSqlQueryModel;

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
};
