#include "modelproblem.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>

#include "settings/modellocator.h"

namespace velmora {

namespace {

// OpenCV's messages carry the source file and function around the part a user can
// read: "OpenCV(4.6.0) /path/file.cpp:123: error: (-2:Unspecified error) what in function 'f'".
QString readablePart(const QString &errorText)
{
    QString text = errorText.simplified();
    const int error = text.indexOf(QLatin1String(" error: ("));
    if (error >= 0) {
        text = text.mid(error + 8);
        const int close = text.indexOf(QLatin1Char(')'));
        if (close >= 0)
            text = text.mid(close + 1).trimmed();
    }
    const int function = text.lastIndexOf(QLatin1String(" in function "));
    if (function > 0)
        text = text.left(function).trimmed();
    return text;
}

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
    if (!QFileInfo(path).isAbsolute())
        return ModelProblem(Cause::FileMissing, fileName, QString(), modelSearchFolders());
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return ModelProblem(Cause::FileUnreadable, fileName,
                            QStringLiteral("%1: %2").arg(QDir::toNativeSeparators(path), file.errorString()));
    return ModelProblem();
}

ModelProblem ModelProblem::fromLoadFailure(const QString &fileName, const QString &errorText)
{
    const ModelProblem file = checkFile(fileName);
    if (file.isProblem())
        return file;
    const QString path = QDir::toNativeSeparators(locateModel(fileName));
    if (mentionsBackend(errorText))
        return ModelProblem(Cause::BackendUnavailable, fileName, readablePart(errorText));
    // OpenCV repeats the path, which the text already gives.
    QString reason = readablePart(errorText);
    reason.replace(path, QStringLiteral("the file"));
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
QStringList problemTexts(const QList<ModelProblem> &problems)
{
    QStringList lines;
    for (const ModelProblem &problem : problems) {
        if (problem.isProblem())
            lines << problem.text();
    }
    return lines;
}

bool hasProblem(const QList<ModelProblem> &problems)
{
    return std::any_of(problems.cbegin(), problems.cend(), [](const ModelProblem &p) { return p.isProblem(); });
}

QString lowerFirst(QString text)
{
    if (!text.isEmpty())
        text[0] = text.at(0).toLower();
    return text;
}

QString quoted(const QString &name)
{
    return QStringLiteral("\"%1\"").arg(name);
}
} // namespace

QString modelProblemsMessage(const QList<AnalysisProblems> &analyses, bool videoPlaying)
{
    QStringList off;
    for (const AnalysisProblems &entry : analyses) {
        if (hasProblem(entry.problems))
            off << entry.analysis;
    }
    if (off.isEmpty())
        return QString();
    const bool several = off.size() > 1;

    // Missing files share the folders they were looked for in: those are named once.
    QStringList missing;
    QStringList others;
    QStringList folders;
    for (const AnalysisProblems &entry : analyses) {
        for (const ModelProblem &problem : entry.problems) {
            if (!problem.isProblem())
                continue;
            if (problem.cause() != ModelProblem::Cause::FileMissing) {
                others << problem.text();
                continue;
            }
            QString line = QStringLiteral("\u2022 %1").arg(quoted(problem.fileName()));
            if (several)
                line += QStringLiteral(" (%1)").arg(lowerFirst(entry.analysis));
            missing << line;
            for (const QString &folder : nativeFolders(problem.folders())) {
                if (!folders.contains(folder))
                    folders << folder;
            }
        }
    }

    QStringList paragraphs;
    if (several) {
        QStringList names{off.first()};
        for (int i = 1; i < off.size(); ++i)
            names << lowerFirst(off.at(i));
        const QString last = names.takeLast();
        paragraphs << QStringLiteral("%1 and %2 are off.").arg(names.join(QStringLiteral(", ")), last);
    } else {
        paragraphs << QStringLiteral("%1 is off.").arg(off.first());
    }
    if (!missing.isEmpty()) {
        paragraphs << (missing.size() == 1 ? QStringLiteral("Model file not found:")
                                           : QStringLiteral("Model files not found:"))
                          + QLatin1Char('\n') + missing.join(QLatin1Char('\n'));
        // The fetching command is the one a user can act on at once.
        paragraphs << QStringLiteral("Searched in: %1. scripts/get-models.sh downloads the models into the last of "
                                     "these folders.")
                          .arg(folders.join(QStringLiteral(", ")));
    }
    paragraphs << others;
    QString after = several ? QStringLiteral("They stay off until the files are in place and the settings are applied "
                                             "again, or the program restarts.")
                            : QStringLiteral("It stays off until the file is in place and the setting is applied "
                                             "again, or the program restarts.");
    if (videoPlaying)
        after += QStringLiteral(" The video keeps playing.");
    paragraphs << after;
    return paragraphs.join(QStringLiteral("\n\n"));
}

QString modelProblemsMessage(const QString &analysis, const QList<ModelProblem> &problems, bool videoPlaying)
{
    return modelProblemsMessage(QList<AnalysisProblems>{{analysis, problems}}, videoPlaying);
}

QString modelProblemsStatus(const QString &analysis, const QList<ModelProblem> &problems)
{
    QStringList missing;
    QStringList others;
    for (const ModelProblem &problem : problems) {
        if (!problem.isProblem())
            continue;
        if (problem.cause() == ModelProblem::Cause::FileMissing)
            missing << quoted(problem.fileName());
        else
            others << problem.text();
    }
    if (missing.isEmpty() && others.isEmpty())
        return QString();
    QStringList parts;
    // The advice before the names: the line is cut at the window's width.
    if (missing.size() == 1)
        parts << QStringLiteral("%1 not found; scripts/get-models.sh downloads it.").arg(missing.first());
    else if (!missing.isEmpty())
        parts << QStringLiteral("%1 model files not found; scripts/get-models.sh downloads them: %2.")
                     .arg(missing.size())
                     .arg(missing.join(QStringLiteral(", ")));
    parts << others;
    return QStringLiteral("%1 off: %2").arg(analysis, parts.join(QLatin1Char(' ')));
}

QString modelProblemsLogLine(const QString &analysis, const QList<ModelProblem> &problems)
{
    const QStringList lines = problemTexts(problems);
    if (lines.isEmpty())
        return QString();
    return QStringLiteral("%1 off: %2").arg(analysis, lines.join(QLatin1Char(' ')));
}

} // namespace velmora
