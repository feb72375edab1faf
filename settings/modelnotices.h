#pragma once

#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

#include "settings/modelproblem.h"

namespace velmora {

// What the user has been told about models that keep an analysis off. The loads of one
// round (a settings apply, the start-up, the CUDA switch) are told together: one box at
// the round's end for every analysis whose causes are new, never one box per analysis.
// The same causes found again stay with the box already given.
class ModelNotices
{
public:
    // Reports until the matching endRound() wait for its end; rounds nest.
    void beginRound() { ++m_depth; }
    // True when this ended the outermost round: time to tell.
    bool endRound();
    bool collecting() const { return m_depth > 0; }

    // The outcome of loading one analysis' models; switching it off reports no problems.
    void report(const QString &analysis, const QList<ModelProblem> &problems);

    struct Box
    {
        QString text;         // empty: nothing new to show
        QStringList logLines; // one per analysis in the box
    };
    // The box for what was reported since the last one, and what it leaves to say later.
    Box takeBox(bool videoPlaying);

    // The status line: each analysis that is off for its models, else the standing text.
    QString statusText() const;
    // Said while no analysis reports a problem (the models missing before any was switched on).
    void setStandingText(const QString &text) { m_standing = text; }

private:
    int m_depth = 0;
    QStringList m_order;                          // analyses in the order first reported
    QMap<QString, QList<ModelProblem>> m_current; // each analysis' latest problems
    QMap<QString, QString> m_given;               // the causes last shown in a box, per analysis
    QStringList m_pending;                        // reported since the last box
    QString m_standing;
};

} // namespace velmora
