/*
 * Builds the status line from one text per topic, and cuts a label's text to its width. StatusLine
 * keeps no entry for an empty text, so its readers need only look at what the map holds.
 * LabelElider cuts from the full text again when the label's size or font changes.
 */
#include "app/statusline.h"

#include <QFontMetrics>
#include <QEvent>
#include <QStringList>

void StatusLine::set(Topic topic, const QString &text)
{
    if (text.isEmpty())
        m_texts.remove(topic);
    else
        m_texts.insert(topic, text);
}

QString StatusLine::text() const
{
    QStringList parts;
    // QMap iterates by key, so the enum's order is the order shown.
    for (auto it = m_texts.cbegin(); it != m_texts.cend(); ++it)
        parts << it.value();
    return parts.join(QStringLiteral(" · "));
}

bool StatusLine::showsWhileStopped() const
{
    return m_texts.contains(Topic::Analysis) || m_texts.contains(Topic::Store);
}

LabelElider::LabelElider(QLabel *label)
    : QObject(label)
    , m_label(label)
{
    setObjectName(QStringLiteral("labelElider"));
    label->installEventFilter(this);
}

void LabelElider::setText(const QString &text)
{
    m_text = text;
    m_label->setToolTip(text);
    elide();
}

bool LabelElider::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_label && (event->type() == QEvent::Resize || event->type() == QEvent::FontChange))
        elide();
    return QObject::eventFilter(watched, event);
}

void LabelElider::elide()
{
    // The room inside the style sheet's padding and the label's own margins.
    const int room = m_label->contentsRect().width() - 2 * m_label->margin() - qMax(0, m_label->indent());
    const QString shown = m_label->fontMetrics().elidedText(m_text, Qt::ElideRight, qMax(0, room));
    // An unchanged text is skipped, since setting it could alter the label's layout and bring
    // another resize back here.
    if (shown != m_label->text())
        m_label->setText(shown);
}
