/*
 * Decides which model failures are worth a new message box. report() stores the latest problems
 * per analysis and marks it pending; takeBox() compares the pending ones with the causes last
 * shown and returns only what changed. statusText() reads the same stored problems but ignores
 * what was already shown.
 */
#include "settings/modelnotices.h"

namespace velmora {

namespace {
// Two reports count as the same when their texts match in the same order; an empty key means no
// problem.
QString causesKey(const QList<ModelProblem> &problems)
{
    QStringList texts;
    for (const ModelProblem &problem : problems) {
        if (problem.isProblem())
            texts << problem.text();
    }
    return texts.join(QLatin1Char('\n'));
}
} // namespace

bool ModelNotices::endRound()
{
    // An unmatched call leaves the depth at 0 and still returns true.
    if (m_depth > 0)
        --m_depth;
    return m_depth == 0;
}

void ModelNotices::report(const QString &analysis, const QList<ModelProblem> &problems)
{
    if (!m_order.contains(analysis))
        m_order << analysis;
    m_current.insert(analysis, problems);
    if (!m_pending.contains(analysis))
        m_pending << analysis;
}

ModelNotices::Box ModelNotices::takeBox(bool videoPlaying)
{
    QList<AnalysisProblems> fresh;
    Box box;
    for (const QString &analysis : std::as_const(m_order)) {
        if (!m_pending.contains(analysis))
            continue;
        const QList<ModelProblem> problems = m_current.value(analysis);
        const QString key = causesKey(problems);
        // Failing with cause x, again with x, loading, then failing with x gives a box, silence,
        // silence and a box.
        const bool changed = key != m_given.value(analysis);
        // An analysis that loads (or is off) is told again when it next fails.
        if (key.isEmpty())
            m_given.remove(analysis);
        else
            m_given.insert(analysis, key);
        if (!changed || key.isEmpty())
            continue;
        fresh.append({analysis, problems});
        box.logLines << modelProblemsLogLine(analysis, problems);
    }
    m_pending.clear();
    box.text = modelProblemsMessage(fresh, videoPlaying);
    return box;
}

QString ModelNotices::statusText() const
{
    QStringList parts;
    for (const QString &analysis : m_order) {
        const QString text = modelProblemsStatus(analysis, m_current.value(analysis));
        if (!text.isEmpty())
            parts << text;
    }
    return parts.isEmpty() ? m_standing : parts.join(QLatin1Char(' '));
}

} // namespace velmora
