#pragma once

#include <QList>
#include <QString>
#include <QStringList>

namespace velmora {

// Why a model file cannot be used, and the words the user reads about it. Widget-free:
// the window decides where the texts go (status line, one box, one log line).
class ModelProblem
{
public:
    enum class Cause {
        None,
        FileMissing,        // no search folder holds the file
        FileUnreadable,     // the file is there but cannot be opened, or is no usable model
        BackendUnavailable, // the file reads, the chosen inference back end does not run it
    };

    ModelProblem() = default;
    ModelProblem(Cause cause, const QString &fileName, const QString &detail = QString(),
                 const QStringList &folders = QStringList());

    // Before loading: missing from every search folder, or there and not openable.
    static ModelProblem checkFile(const QString &fileName);
    // After a loader refused `fileName` with `errorText` (OpenCV's message or our own).
    static ModelProblem fromLoadFailure(const QString &fileName, const QString &errorText);

    Cause cause() const { return m_cause; }
    bool isProblem() const { return m_cause != Cause::None; }
    QString fileName() const { return m_fileName; }
    QStringList folders() const { return m_folders; }

    // One sentence naming the file and the cause; a missing file lists the folders searched.
    QString text() const;

    bool operator==(const ModelProblem &other) const
    {
        return m_cause == other.m_cause && m_fileName == other.m_fileName && m_detail == other.m_detail;
    }

private:
    Cause m_cause = Cause::None;
    QString m_fileName;
    QString m_detail;
    QStringList m_folders;
};

// One analysis ("Face analysis", "Object detection") and why its models would not load.
struct AnalysisProblems
{
    QString analysis;
    QList<ModelProblem> problems;
};

// The box text for the analyses being off because of their problems: the missing files
// listed one by one, the folders searched named once. Only while `videoPlaying` does it
// say that the video keeps playing. Empty when there are none.
QString modelProblemsMessage(const QList<AnalysisProblems> &analyses, bool videoPlaying);
QString modelProblemsMessage(const QString &analysis, const QList<ModelProblem> &problems, bool videoPlaying = false);
// The same, short enough for the status line.
QString modelProblemsStatus(const QString &analysis, const QList<ModelProblem> &problems);
// The log line: every problem's own sentence.
QString modelProblemsLogLine(const QString &analysis, const QList<ModelProblem> &problems);

} // namespace velmora
