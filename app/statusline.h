#pragma once

#include <QLabel>
#include <QMap>
#include <QString>

// What the one line under the controls says. Each topic keeps its own text, so a
// notice about the face store does not wipe out "Reconnecting", and the line reads
// them in a fixed order. Never a box, never focus: it is only read.
class StatusLine
{
public:
    // In the order they are shown: an offer to undo lasts seconds, so it comes first,
    // before a long notice would push it past the line's end.
    enum class Topic {
        Undo,     // a deletion that can still be taken back
        Source,   // playing, reconnecting, camera lost, end of file
        Saved,    // the last snapshot's or recording's path
        Analysis, // why face analysis or detection is off
        Store,    // the face store or the face folder cannot be written
    };

    // An empty text clears the topic.
    void set(Topic topic, const QString &text);
    void clear(Topic topic) { set(topic, QString()); }
    QString text(Topic topic) const { return m_texts.value(topic); }
    // Every topic's text in topic order, joined by " · ".
    QString text() const;
    // What stands in the way of analysis or storing is said also while no video is open;
    // the rest goes with the video.
    bool showsWhileStopped() const;

private:
    QMap<Topic, QString> m_texts;
};

// Keeps a label's text to the label's width: a longer text ends in "…", and the
// tooltip holds the whole of it. A child of the label, following its resizes.
class LabelElider : public QObject
{
public:
    explicit LabelElider(QLabel *label);

    void setText(const QString &text);
    QString text() const { return m_text; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void elide();

    QLabel *m_label = nullptr;
    QString m_text;
};
