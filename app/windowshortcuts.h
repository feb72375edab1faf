#pragma once

#include <QHash>
#include <QKeySequence>
#include <QObject>
#include <QString>

class QAbstractButton;
class QWidget;

// The window's keys. Each key clicks its button, so it does exactly what the button
// does, and nothing while the button is disabled; the button's tooltip names the key
// when it is shown. Space stays with a text field, spin box or combo box that has the
// focus, so typing there loses nothing.
class WindowShortcuts : public QObject
{
    Q_OBJECT

public:
    explicit WindowShortcuts(QWidget *window);
    ~WindowShortcuts() override;

    void bind(QAbstractButton *button, const QKeySequence &key);
    // The key bound to `button`, or an empty sequence.
    QKeySequence keyOf(const QAbstractButton *button) const;

    // "Start Video" with Space gives "Start Video (Space)".
    static QString withKey(const QString &tooltip, const QKeySequence &key);
    // Whether `widget` takes typed text, so that Space belongs to it.
    static bool takesSpace(const QWidget *widget);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QWidget *window;
    QHash<const QAbstractButton *, QKeySequence> keys;
};
