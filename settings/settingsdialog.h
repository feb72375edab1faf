#pragma once

#include <QDialog>
#include <QSettings>
#include <QStringList>

class QLineEdit;

namespace Ui {
class SettingsDialog;
}

// Edits config.ini: fills the controls from the file, writes them all back on OK and
// announces it with settingsSaved(). Cancel writes nothing.
class SettingsDialog : public QDialog
{
    Q_OBJECT

public:
    explicit SettingsDialog(QWidget *parent = nullptr);
    ~SettingsDialog() override;

signals:
    void settingsSaved();

private slots:
    void onSaveClicked();
    void onCancelClicked();

private:
    void loadSettings();
    void saveSettings();
    QStringList loadClassNames(const QString &fileName);
    void checkCudaSupport(bool checked);
    void updateYoloControls(int state);
    void updateFaceControls(int state);
    void addCurrentUrl();
    void deleteCurrentUrl();
    void checkAllClasses();
    void uncheckAllClasses();
    void browseOutputFolder();
    void browseFaceImageFolder();
    void browseDetectionVideoFolder();
    void browseDetectionImageFolder();
    void chooseFolder(QLineEdit *target, const QString &title);

    Ui::SettingsDialog *ui = nullptr;
    QSettings settings;
};
