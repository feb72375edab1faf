/*
 * Stores one text per topic in a map sorted by enum value, so Topic's declaration order decides
 * the line's order.
 */
#include "app/statusline.h"

#include <QStringList>

void StatusLine::set(Topic topic, const QString &text)
{
    // A stored empty text would leave a stray separator in the joined line.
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
