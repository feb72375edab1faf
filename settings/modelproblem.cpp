/*
 * Sorts the failure of a model file into a cause and words it for the user. checkFile() looks at
 * the file alone, and fromLoadFailure() repeats that check before it interprets the loader's
 * message, so a plain file problem is never blamed on the back end. The cause chosen there selects
 * the sentence in text(), and the functions at the end join those sentences for a whole analysis.
 */
#include "modelproblem.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "settings/modellocator.h"

namespace velmora {

namespace {

// OpenCV's messages carry the source file and function around the part a user can
// read: "OpenCV(4.6.0) /path/file.cpp:123: error: (-2:Unspecified error) what in function 'f'".
QString readablePart(const QString &errorText)
{
    // For the message shown above, error + 8 lands on the opening bracket, the text after its
    // closing bracket is "what in function 'f'", and the last cut leaves "what". Text without
    // these marks comes back with only its white space simplified.
    QString text = errorText.simplified();
    const int error = text.indexOf(QLatin1String(" error: ("));
    if (error >= 0) {
        text = text.mid(error + 8);
        const int close = text.indexOf(QLatin1Char(')'));
        if (close >= 0)
            text = text.mid(close + 1).trimmed();
    }
    const int function = text.lastIndexOf(QLatin1String(" in function "));
    // Above 0, not from 0: a message that begins with the phrase would otherwise be cut to
    // nothing.
    if (function > 0)
        text = text.left(function).trimmed();
    return text;
}

// A plain substring test in lower case, so "CUDA" and "Target" match too.
bool mentionsBackend(const QString &errorText)
{
    const QString lower = errorText.toLower();
    return lower.contains(QLatin1String("backend")) || lower.contains(QLatin1String("back end"))
           || lower.contains(QLatin1String("target")) || lower.contains(QLatin1String("cuda"));
}

QStringList nativeFolders(const QStringList &folders)
{
    QStringList out;
    for (const QString &folder : folders)
        out << QDir::toNativeSeparators(folder);
    return out;
}

} // namespace

ModelProblem::ModelProblem(Cause cause, const QString &fileName, const QString &detail, const QStringList &folders)
    : m_cause(cause)
    , m_fileName(fileName)
    , m_detail(detail)
    , m_folders(folders)
{}

ModelProblem ModelProblem::checkFile(const QString &fileName)
{
    const QString path = locateModel(fileName);
    // locateModel() returns the bare name when no folder has the file, so a relative path means
    // "not found".
    if (!QFileInfo(path).isAbsolute())
        return ModelProblem(Cause::FileMissing, fileName, QString(), modelSearchFolders());
    QFile file(path);
    // Opening is the real test of read access; the file closes again when the method returns.
    if (!file.open(QIODevice::ReadOnly))
        return ModelProblem(Cause::FileUnreadable, fileName,
                            QStringLiteral("%1: %2").arg(QDir::toNativeSeparators(path), file.errorString()));
    return ModelProblem();
}

ModelProblem ModelProblem::fromLoadFailure(const QString &fileName, const QString &errorText)
{
    // The file may have gone or become unreadable, and that cause is more useful than the loader's
    // complaint about it.
    const ModelProblem file = checkFile(fileName);
    if (file.isProblem())
        return file;
    const QString path = QDir::toNativeSeparators(locateModel(fileName));
    if (mentionsBackend(errorText))
        return ModelProblem(Cause::BackendUnavailable, fileName, readablePart(errorText));
    // OpenCV repeats the path, which the text already gives.
    QString reason = readablePart(errorText);
    reason.replace(path, QStringLiteral("the file"));
    // The loader may have been given the path with forward slashes, so both spellings are
    // replaced; where native separators are slashes too, the first replacement has done it all.
    reason.replace(locateModel(fileName), QStringLiteral("the file"));
    return ModelProblem(Cause::FileUnreadable, fileName, QStringLiteral("%1: %2").arg(path, reason));
}

QString ModelProblem::text() const
{
    switch (m_cause) {
    case Cause::None:
        break;
    case Cause::FileMissing:
        // The fetching command is the one a user can act on at once.
        return QStringLiteral("Model file \"%1\" not found. Searched: %2. scripts/get-models.sh downloads the "
                              "models into the last of these folders.")
            .arg(m_fileName, nativeFolders(m_folders).join(QStringLiteral(", ")));
    case Cause::FileUnreadable:
        return QStringLiteral("Model file \"%1\" could not be read (%2).").arg(m_fileName, m_detail);
    case Cause::BackendUnavailable:
        return QStringLiteral("The inference back end is not available for \"%1\" (%2).").arg(m_fileName, m_detail);
    }
    return QString();
}

namespace {
// Entries with cause None are skipped, so callers may pass the result of every check without
// filtering.
QStringList problemTexts(const QList<ModelProblem> &problems)
{
    QStringList lines;
    for (const ModelProblem &problem : problems) {
        if (problem.isProblem())
            lines << problem.text();
    }
    return lines;
}
} // namespace

QString modelProblemsMessage(const QString &analysis, const QList<ModelProblem> &problems)
{
    const QStringList lines = problemTexts(problems);
    if (lines.isEmpty())
        return QString();
    return QStringLiteral("%1 is off.\n\n%2\n\nIt stays off until the file is in place and the setting is applied "
                          "again, or the program restarts. The video keeps playing.")
        .arg(analysis, lines.join(QStringLiteral("\n\n")));
}

// An empty result tells the caller that the analysis has nothing to report, as
// ModelNotices::statusText() relies on.
QString modelProblemsStatus(const QString &analysis, const QList<ModelProblem> &problems)
{
    const QStringList lines = problemTexts(problems);
    if (lines.isEmpty())
        return QString();
    return QStringLiteral("%1 off: %2").arg(analysis, lines.join(QLatin1Char(' ')));
}

} // namespace velmora
