#include "settings/settingsreader.h"

#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSettings>

#include <algorithm>
#include <cmath>

#include "core/logging.h"
#include "core/privatefiles.h"

namespace velmora {

// The table is built on the first call and lives until the program ends, so integerSetting() can
// hand out references to its rows.
const QList<IntegerSetting> &integerSettings()
{
    // Bounds of the dialog's spin boxes. Two exceptions: a camera count of 0 stays
    // "probe nothing", and the frame limit (a plain text field there) keeps 0 as "never
    // roll over" and any other unsigned count.
    static const QList<IntegerSetting> table{
        {QStringLiteral("Process/DelayMS"), 0, 10000, 10},
        {QStringLiteral("Input/maxCamerasToCheck"), 0, 20, 5},
        {QStringLiteral("Process/exitTimeOutSeconds"), 1, 99, 10},
        {QStringLiteral("Save/recordMaxFrames"), 0, 4294967295LL, 20000},
        {QStringLiteral("YOLO/beepIntervalMs"), 100, 100000, 3000},
        {QStringLiteral("YOLO/postDetectionBufferFrames"), 1, 3000, 30},
        {QStringLiteral("YOLO/preDetectionSeconds"), 0, 30, 0},
        // Consistent frames an unknown face needs before it is enrolled.
        {QStringLiteral("Process/enrolmentFrames"), 1, 50, 5},
        // 0 keeps every visit and detection.
        {QStringLiteral("Save/keepDays"), 0, 3650, 0},
    };
    return table;
}

const QList<RealSetting> &realSettings()
{
    // Below 0.3 nearly anyone is taken for a known face; at 1.0 nobody is.
    static const QList<RealSetting> table{
        {QStringLiteral("Process/recognitionThreshold"), 0.30, 0.99, 0.70},
        // Score a face needs against one sample of an unknown face to count as the same
        // face in the frames before its enrolment.
        {QStringLiteral("Process/pendingMatchThreshold"), 0.30, 0.99, 0.95},
    };
    return table;
}

// A key without a row ends the program through qFatal, so the end iterator is never dereferenced.
// Integer keys are not found here.
const RealSetting &realSetting(const QString &key)
{
    const QList<RealSetting> &table = realSettings();
    const auto it = std::find_if(table.begin(), table.end(), [&key](const RealSetting &s) { return s.key == key; });
    if (it == table.end())
        qFatal("decimal setting %s has no range", qPrintable(key));
    return *it;
}

const IntegerSetting &integerSetting(const QString &key)
{
    const QList<IntegerSetting> &table = integerSettings();
    const auto it = std::find_if(table.begin(), table.end(), [&key](const IntegerSetting &s) { return s.key == key; });
    if (it == table.end())
        qFatal("integer setting %s has no range", qPrintable(key));
    return *it;
}

QString SettingsReader::storedText(const QVariant &stored)
{
    // QSettings splits an unquoted value at its commas, and a list of several entries converts to
    // an empty string. Joined again, 0,75 is logged as written and then rejected as a number.
    if (stored.typeId() == QMetaType::QStringList)
        return stored.toStringList().join(QLatin1Char(','));
    return stored.toString();
}

qint64 SettingsReader::toInteger(const QVariant &stored, const IntegerSetting &setting, Fault *fault)
{
    // The pattern separates text that is no whole number, such as 12.5 or nothing at all, from
    // digits that overflow. A failed toLongLong() alone could not tell the two apart.
    static const QRegularExpression wholeNumber(QStringLiteral("^[+-]?[0-9]+$"));
    const QString text = storedText(stored).trimmed();
    Fault result = Fault::None;
    qint64 value = setting.defaultValue;
    if (!wholeNumber.match(text).hasMatch()) {
        result = Fault::NotANumber;
    } else {
        bool ok = false;
        const qint64 number = text.toLongLong(&ok);
        if (!ok) // more digits than 64 bits hold: still clearly too big or too small
            value = text.startsWith(QLatin1Char('-')) ? setting.minimum : setting.maximum;
        else
            value = std::clamp(number, setting.minimum, setting.maximum);
        // A failed conversion leaves number at 0, which can equal the bound chosen above: a huge
        // negative count with minimum 0 would otherwise pass as fault-free.
        if (!ok || value != number)
            result = Fault::OutOfRange;
    }
    if (fault)
        *fault = result;
    return value;
}

qint64 SettingsReader::readInteger(const QSettings &settings, const QString &key)
{
    const IntegerSetting &setting = integerSetting(key);
    if (!settings.contains(key)) {
        // A missing key also clears the remembered warning, so the same bad text is logged again
        // if it returns later.
        noteUsable(key);
        return setting.defaultValue;
    }
    const QVariant stored = settings.value(key);
    Fault fault = Fault::None;
    const qint64 value = toInteger(stored, setting, &fault);
    if (fault == Fault::None)
        noteUsable(key);
    else
        noteUnusable(key, storedText(stored), value);
    return value;
}

double SettingsReader::toReal(const QVariant &stored, const RealSetting &setting, Fault *fault)
{
    const QString text = storedText(stored).trimmed();
    bool ok = false;
    const double number = text.toDouble(&ok); // C locale: "0.75", never "0,75"
    Fault result = Fault::None;
    double value = setting.defaultValue;
    if (!ok || !std::isfinite(number)) {
        result = Fault::NotANumber;
    } else {
        value = std::clamp(number, setting.minimum, setting.maximum);
        if (value != number)
            result = Fault::OutOfRange;
    }
    if (fault)
        *fault = result;
    return value;
}

double SettingsReader::readReal(const QSettings &settings, const QString &key)
{
    const RealSetting &setting = realSetting(key);
    if (!settings.contains(key)) {
        noteUsable(key);
        return setting.defaultValue;
    }
    const QVariant stored = settings.value(key);
    Fault fault = Fault::None;
    const double value = toReal(stored, setting, &fault);
    if (fault == Fault::None)
        noteUsable(key);
    else
        noteUnusable(key, storedText(stored), value);
    return value;
}

QString SettingsReader::absoluteFolder(const QString &folder)
{
    if (folder == QLatin1String("~"))
        return QDir::homePath();
    if (folder.startsWith(QLatin1String("~/")))
        return QDir::cleanPath(QDir::homePath() + folder.mid(1));
    if (QDir::isAbsolutePath(folder))
        return folder;
    return QDir::cleanPath(QDir(QDir::homePath()).filePath(folder));
}

QString SettingsReader::usableFolder(const QString &key, const QString &folder, const QString &defaultFolder,
                                     FolderAccess access)
{
    const auto create = [access](const QString &path) {
        return access == FolderAccess::Private ? privatefiles::makeFolder(path) : QDir().mkpath(path);
    };
    const auto isUsable = [&create](const QString &path) {
        if (path.trimmed().isEmpty())
            return false;
        const QFileInfo info(path);
        if (info.exists())
            return info.isDir();
        return create(path);
    };
    const QString absolute = folder.trimmed().isEmpty() ? folder : absoluteFolder(folder);
    if (isUsable(absolute)) {
        if (absolute == folder)
            noteUsable(key);
        else
            noteUnusable(key, folder, absolute, "Relative folder setting:");
        return absolute;
    }
    if (folder != defaultFolder)
        create(defaultFolder);
    noteUnusable(key, folder, defaultFolder);
    return defaultFolder;
}

SettingsReader &SettingsReader::scoped(const QString &scope)
{
    for (auto &[name, reader] : scopes) {
        if (name == scope)
            return reader;
    }
    scopes.emplace_back(scope, SettingsReader());
    return scopes.back().second;
}

void SettingsReader::noteUsable(const QString &key)
{
    warnedValues.remove(key);
}

void SettingsReader::noteUnusable(const QString &key, const QString &stored, const QVariant &used, const char *what)
{
    const auto it = warnedValues.constFind(key);
    if (it != warnedValues.constEnd() && *it == stored)
        return;
    warnedValues.insert(key, stored);
    if (used.typeId() == QMetaType::QString)
        qCWarning(lcSettings) << what << key << stored << "- using" << used.toString();
    else if (used.typeId() == QMetaType::Double)
        qCWarning(lcSettings) << what << key << stored << "- using" << used.toDouble();
    else
        qCWarning(lcSettings) << what << key << stored << "- using" << used.toLongLong();
}

} // namespace velmora
