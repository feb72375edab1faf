#pragma once

#include <QHash>
#include <QList>
#include <QString>
#include <QVariant>

#include <list>
#include <utility>

class QSettings;

namespace velmora {

// An integer key with the range the settings dialog offers for it and the default the
// main window reads it with.
struct IntegerSetting
{
    QString key;
    qint64 minimum;
    qint64 maximum;
    qint64 defaultValue;
};

// Every integer key the main window reads, in the order it reads them.
const QList<IntegerSetting> &integerSettings();
// The row of `key`; the key must be one of the table.
const IntegerSetting &integerSetting(const QString &key);

// The same for keys holding a decimal number.
struct RealSetting
{
    QString key;
    double minimum;
    double maximum;
    double defaultValue;
};

const QList<RealSetting> &realSettings();
const RealSetting &realSetting(const QString &key);

// Turns what config.ini holds into values the program can run with: numbers clamped
// into their range, text that is no number and unusable folders replaced by defaults.
// Each replacement is logged once: the same unusable value read again, as every later
// refresh does, stays quiet.
class SettingsReader
{
public:
    enum class Fault { None, OutOfRange, NotANumber };

    // The rule itself: `stored` as an integer of `setting`. Whole numbers outside the
    // range (even beyond 64 bits) become the nearest bound; anything else the default.
    static qint64 toInteger(const QVariant &stored, const IntegerSetting &setting, Fault *fault = nullptr);

    // The integer under `key` (one of integerSettings()); a missing key is the default.
    qint64 readInteger(const QSettings &settings, const QString &key);

    // `stored` as a decimal number of `setting`: clamped into the range; text that is no
    // number (a decimal point, never a comma) is the default.
    static double toReal(const QVariant &stored, const RealSetting &setting, Fault *fault = nullptr);
    double readReal(const QSettings &settings, const QString &key);

    enum class FolderAccess { Shared, Private };

    // `folder` when it names a folder or one can be created there (it is created with
    // all missing parents); otherwise `defaultFolder`, created the same way. Empty text
    // and a path to a file are unusable. A relative path is taken below the user's home
    // folder ("~" and "~/" name the home folder), logged once, so nothing lands in the
    // working directory. A Private folder this call creates is the user's alone (0700).
    QString usableFolder(const QString &key, const QString &folder, const QString &defaultFolder,
                         FolderAccess access = FolderAccess::Shared);

    // `folder` made absolute against the user's home folder; an absolute path unchanged.
    static QString absoluteFolder(const QString &folder);

    // Text of a stored value for the log: lists (values with commas) joined again.
    static QString storedText(const QVariant &stored);

    // A reader of its own for another file read beside this one (a camera's file beside
    // config.ini), kept with this one: a key missing from one file does not make the
    // other file's unusable value be logged again at the next read.
    SettingsReader &scoped(const QString &scope);

private:
    void noteUsable(const QString &key);
    void noteUnusable(const QString &key, const QString &stored, const QVariant &used,
                      const char *what = "Unusable setting:");

    QHash<QString, QString> warnedValues; // key -> the unusable text last warned about
    // A list, so a scope handed out stays where it is when another is added.
    std::list<std::pair<QString, SettingsReader>> scopes;
};

} // namespace velmora
