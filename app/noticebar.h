#pragma once

#include <QFrame>

class QPushButton;
class LabelElider;
class QLabel;

// A one-line offer inside the window, under the controls: its text, one button that
// does what it offers, and a close button. Never modal, never takes the focus by itself.
class NoticeBar : public QFrame
{
    Q_OBJECT

public:
    explicit NoticeBar(QWidget *parent = nullptr);

    void setOffer(const QString &text, const QString &acceptText);
    QString text() const;
    QPushButton *acceptButton() const { return m_accept; }
    QPushButton *closeButton() const { return m_close; }

signals:
    void accepted();
    void dismissed();

private:
    QLabel *m_label = nullptr;
    LabelElider *m_elider = nullptr;
    QPushButton *m_accept = nullptr;
    QPushButton *m_close = nullptr;
};
