#include "app/statusline.h"

#include <QFontMetrics>
#include <QResizeEvent>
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
    for (auto it = m_texts.cbegin(); it != m_texts.cend(); ++it)
        parts << it.value();
    return parts.join(QStringLiteral(" · "));
}

bool StatusLine::showsWhileStopped() const
{
    return m_texts.contains(Topic::Analysis) || m_texts.contains(Topic::Store);
}

void StatusLabel::setFullText(const QString &text)
{
    m_fullText = text;
    setToolTip(text);
    elide();
}

void StatusLabel::resizeEvent(QResizeEvent *event)
{
    QLabel::resizeEvent(event);
    elide();
}

void StatusLabel::elide()
{
    // The room inside the style sheet's padding and the label's own margins.
    const int room = contentsRect().width() - 2 * margin() - qMax(0, indent());
    const QString shown = fontMetrics().elidedText(m_fullText, Qt::ElideRight, qMax(0, room));
    if (shown != text())
        setText(shown);
}
