#pragma once

#include <QSettings>
#include <QString>
#include <QStringList>

namespace velmora {

// What a start offers before the user has chosen any setting: to switch on face
// recognition and detection of people where their model files are in place, and to
// say which files are missing where they are not. Decided from file names only; no
// model is loaded for it.
class FirstRunOffer
{
public:
    struct Input
    {
        bool settingsChosen = false;       // config.ini held settings before this start
        QStringList missingFaceFiles;      // of the three face networks
        QStringList missingDetectionFiles; // of yolov4.cfg, yolov4.weights, coco.names
        QStringList searchFolders;         // where they were looked for
    };

    static FirstRunOffer decide(const Input &input);
    // Any key but the file dialog's last folder counts as a choice: the settings dialog
    // writes them all, and a start that saved nothing leaves the file empty.
    static bool settingsChosen(const QSettings &settings);

    bool offersFaces() const { return m_faces; }
    bool offersDetection() const { return m_detection; }
    bool offers() const { return m_faces || m_detection; }
    // The notice's one line and its button; empty without an offer.
    QString offerText() const;
    QString acceptText() const;
    // Which model files are missing, for the status line; empty when nothing is to be said.
    QString statusText() const { return m_status; }

    // The click: the offered switches on, "person" the class that triggers.
    void accept(QSettings &settings) const;
    // Declined: both switches written as they are (off), so the next start asks no more.
    static void decline(QSettings &settings);

private:
    bool m_faces = false;
    bool m_detection = false;
    QString m_status;
};

} // namespace velmora
