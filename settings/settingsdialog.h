#pragma once

#include <QDialog>
#include <QList>
#include <QPair>
#include <QSettings>
#include <QStringList>
#include <QVariant>

class QLineEdit;

namespace Ui {
class SettingsDialog;
}

namespace velmora {
class StoreConnectionCheck;
}

// Edits config.ini: fills the controls from the file (missing keys with the defaults the
// window runs with), writes back on OK what differs from the file and announces it with
// settingsSaved(). Cancel writes nothing.
class SettingsDialog : public QDialog
{
    Q_OBJECT

public:
    explicit SettingsDialog(QWidget *parent = nullptr);
    // Edits the INI file `fileName` instead, a camera's scratch copy for one (see
    // velmora::CameraConfig::dialogFile()).
    explicit SettingsDialog(const QString &fileName, QWidget *parent = nullptr);
    ~SettingsDialog() override;

    // The title names the camera whose settings are shown: "Settings — <name>", plain
    // "Settings" for an empty name (the main window).
    void setCameraName(const QString &name);
    static QString titleFor(const QString &cameraName);

signals:
    void settingsSaved();

private slots:
    void onSaveClicked();
    void onCancelClicked();

private:
    void loadSettings();
    void saveSettings();
    // Every key with the value its control holds now, as it would be stored.
    QList<QPair<QString, QVariant>> controlValues() const;
    bool eventFilter(QObject *watched, QEvent *event) override;
    QStringList loadClassNames(const QString &fileName);
    void checkCudaSupport(bool checked);
    void updateYoloControls(int state);
    void updateFaceControls(int state);
    // The seconds before a trigger follow "Record On Detection" within the detection group.
    void updatePreTriggerControls();
    void fitClassListToNames();
    void addCurrentUrl();
    void deleteCurrentUrl();
    void checkAllClasses();
    void uncheckAllClasses();
    void browseOutputFolder();
    void browseFaceImageFolder();
    void browseDetectionVideoFolder();
    void browseDetectionImageFolder();
    void chooseFolder(QLineEdit *target, const QString &title);
    // "Test connection": the URL as typed, tried on a worker thread; the answer comes
    // beside the button while the dialog goes on working.
    void testConnection();
    void showConnectionAnswer(bool connected, const QString &text);
    // Before anything is saved: a database URL the store would refuse (a password in it
    // among others) keeps the dialog open with the reason.
    bool databaseUrlAcceptable();

    Ui::SettingsDialog *ui = nullptr;
    QSettings settings;
    QList<QPair<QString, QVariant>> shownValues; // controlValues() right after loading
    velmora::StoreConnectionCheck *connectionCheck = nullptr;
    QString checkedUrl; // the text the running or last check tried
};
