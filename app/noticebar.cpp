/*
 * Lays out a one-line bar with a text, an accept button and a close button, and passes their
 * clicks on as the bar's own signals. The text goes in and out through a LabelElider attached to
 * the label. The bar does not hide itself on a click: whoever listens to accepted and dismissed
 * decides what follows.
 */
#include "app/noticebar.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>

#include "app/statusline.h"

NoticeBar::NoticeBar(QWidget *parent)
    : QFrame(parent)
{
    setObjectName(QStringLiteral("noticeBar"));
    // As wide as the window is, never wider: the text shortens instead.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    setFrameShape(QFrame::StyledPanel);
    // The selector matches the object name set above, so the border and background stay off the
    // child widgets. Renaming the bar would lose the style.
    setStyleSheet(QStringLiteral("#noticeBar { background: #fff8dc; border: 1px solid #e0c870; border-radius: 3px; }"));
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(6, 2, 2, 2);
    m_label = new QLabel(this);
    m_label->setObjectName(QStringLiteral("noticeText"));
    m_elider = new LabelElider(m_label);
    m_label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    layout->addWidget(m_label, 1);
    m_accept = new QPushButton(this);
    m_accept->setObjectName(QStringLiteral("noticeAcceptButton"));
    // Reachable with the Tab key, but a click does not move the focus here.
    m_accept->setFocusPolicy(Qt::TabFocus);
    layout->addWidget(m_accept);
    m_close = new QPushButton(QStringLiteral("\u00d7"), this);
    m_close->setObjectName(QStringLiteral("noticeCloseButton"));
    m_close->setToolTip(QStringLiteral("No, thanks (Settings can switch them on later)"));
    m_close->setFlat(true);
    m_close->setFocusPolicy(Qt::TabFocus);
    // Measured in the button's own font, so the width follows the font size.
    m_close->setFixedWidth(m_close->fontMetrics().horizontalAdvance(QStringLiteral("MM")));
    layout->addWidget(m_close);
    connect(m_accept, &QPushButton::clicked, this, &NoticeBar::accepted);
    connect(m_close, &QPushButton::clicked, this, &NoticeBar::dismissed);
}

void NoticeBar::setOffer(const QString &text, const QString &acceptText)
{
    m_elider->setText(text);
    m_accept->setText(acceptText);
}

QString NoticeBar::text() const
{
    return m_elider->text();
}
