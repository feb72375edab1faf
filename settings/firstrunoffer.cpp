/*
 * Turns lists of missing model files into an offer or an explanation. decide() offers an analysis
 * whose list is empty and puts the missing files of the other into the status text; the text
 * methods word the result for the window. The user's answer ends in accept() or decline(), which
 * write to the settings. Once an offer is answered, a key other than lastVideoFolder exists,
 * settingsChosen() returns true, and decide() given that returns an empty offer.
 */
#include "settings/firstrunoffer.h"

#include <QDir>

#include <algorithm>

namespace velmora {

namespace {
const char kPersonClass[] = "person";

QString quotedList(const QStringList &names)
{
    QStringList out;
    for (const QString &name : names)
        out << QStringLiteral("\"%1\"").arg(name);
    return out.join(QStringLiteral(", "));
}

QString searchedIn(const QStringList &folders)
{
    QStringList native;
    for (const QString &folder : folders)
        native << QDir::toNativeSeparators(folder);
    return QStringLiteral("Searched in: %1.").arg(native.join(QStringLiteral(", ")));
}
} // namespace

FirstRunOffer FirstRunOffer::decide(const Input &input)
{
    FirstRunOffer offer;
    if (input.settingsChosen)
        return offer;
    // An empty list means that nothing is missing, so an Input filled in without its lists would
    // offer both analyses.
    const bool faceFiles = input.missingFaceFiles.isEmpty();
    const bool detectionFiles = input.missingDetectionFiles.isEmpty();
    offer.m_faces = faceFiles;
    offer.m_detection = detectionFiles;
    if (!faceFiles && !detectionFiles) {
        offer.m_status = QStringLiteral("No model files found; scripts/get-models.sh downloads them. Until then "
                                        "face recognition and object detection cannot be switched on. %1")
                             .arg(searchedIn(input.searchFolders));
    } else if (!faceFiles) {
        offer.m_status = QStringLiteral("Face recognition cannot be switched on: %1 not found; scripts/get-models.sh "
                                        "downloads them. %2")
                             .arg(quotedList(input.missingFaceFiles), searchedIn(input.searchFolders));
    } else if (!detectionFiles) {
        offer.m_status = QStringLiteral("Object detection cannot be switched on: %1 not found; scripts/get-models.sh "
                                        "downloads them. %2")
                             .arg(quotedList(input.missingDetectionFiles), searchedIn(input.searchFolders));
    }
    return offer;
}

bool FirstRunOffer::settingsChosen(const QSettings &settings)
{
    const QStringList keys = settings.allKeys();
    // With no keys at all any_of is false, and a file holding only lastVideoFolder gives the same
    // answer.
    return std::any_of(keys.cbegin(), keys.cend(),
                       [](const QString &key) { return key != QLatin1String("lastVideoFolder"); });
}

QString FirstRunOffer::offerText() const
{
    if (m_faces && m_detection)
        return QStringLiteral("Switch on face recognition and the detection of people?");
    if (m_faces)
        return QStringLiteral("Switch on face recognition?");
    if (m_detection)
        return QStringLiteral("Switch on the detection of people?");
    return QString();
}

QString FirstRunOffer::acceptText() const
{
    return offers() ? QStringLiteral("Switch On") : QString();
}

void FirstRunOffer::accept(QSettings &settings) const
{
    if (m_faces)
        settings.setValue(QStringLiteral("Process/recognizeFace"), true);
    // The class list is replaced, not extended: after accepting, "person" is the one selected
    // class whatever the key held before.
    if (m_detection) {
        settings.setValue(QStringLiteral("YOLO/enable"), true);
        settings.setValue(QStringLiteral("YOLO/selected_classes"), QStringList{QString::fromLatin1(kPersonClass)});
    }
    settings.sync();
}

void FirstRunOffer::decline(QSettings &settings)
{
    // The present value is read with false as the default and written back, so a missing key
    // becomes false while a stored true stays true. Writing the keys is what matters, since
    // settingsChosen() looks at keys, not values.
    settings.setValue(QStringLiteral("Process/recognizeFace"),
                      settings.value(QStringLiteral("Process/recognizeFace"), false).toBool());
    settings.setValue(QStringLiteral("YOLO/enable"), settings.value(QStringLiteral("YOLO/enable"), false).toBool());
    settings.sync();
}

} // namespace velmora
