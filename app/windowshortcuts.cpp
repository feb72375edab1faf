#include "app/windowshortcuts.h"

#include <QAbstractButton>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QShortcut>
#include <QTextEdit>
#include <QToolTip>

WindowShortcuts::WindowShortcuts(QWidget *window)
    : QObject(window)
    , window(window)
{
    // On the application: Space is claimed for a text field on whichever widget has the
    // focus, before the window's shortcuts are looked at.
    qApp->installEventFilter(this);
}

WindowShortcuts::~WindowShortcuts()
{
    qApp->removeEventFilter(this);
}

void WindowShortcuts::bind(QAbstractButton *button, const QKeySequence &key)
{
    // Within this window only: a key typed in a dialog stays in the dialog.
    auto *shortcut = new QShortcut(key, window);
    shortcut->setContext(Qt::WindowShortcut);
    connect(shortcut, &QShortcut::activated, button, [button] { button->click(); });
    keys.insert(button, key);
}

QKeySequence WindowShortcuts::keyOf(const QAbstractButton *button) const
{
    return keys.value(button);
}

QString WindowShortcuts::withKey(const QString &tooltip, const QKeySequence &key)
{
    if (key.isEmpty())
        return tooltip;
    return QStringLiteral("%1 (%2)").arg(tooltip, key.toString(QKeySequence::NativeText));
}

bool WindowShortcuts::takesSpace(const QWidget *widget)
{
    for (const QWidget *w = widget; w; w = w->parentWidget()) {
        if (qobject_cast<const QLineEdit *>(w) || qobject_cast<const QComboBox *>(w)
            || qobject_cast<const QAbstractSpinBox *>(w) || qobject_cast<const QTextEdit *>(w)
            || qobject_cast<const QPlainTextEdit *>(w))
            return true;
        if (w->isWindow())
            break;
    }
    return false;
}

bool WindowShortcuts::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::ShortcutOverride) {
        auto *key = static_cast<QKeyEvent *>(event);
        auto *widget = qobject_cast<QWidget *>(watched);
        if (key->key() == Qt::Key_Space && key->modifiers() == Qt::NoModifier && widget && widget->window() == window
            && takesSpace(widget)) {
            // Accepted here, the key goes to the widget as a key press, not to a shortcut.
            event->accept();
            return true;
        }
        return false;
    }
    if (event->type() == QEvent::ToolTip) {
        auto *button = qobject_cast<QAbstractButton *>(watched);
        if (button && keys.contains(button) && !button->toolTip().isEmpty()) {
            // The texts the buttons carry stay as they are; the key is added when shown.
            const auto *help = static_cast<QHelpEvent *>(event);
            QToolTip::showText(help->globalPos(), withKey(button->toolTip(), keys.value(button)), button);
            return true;
        }
    }
    return QObject::eventFilter(watched, event);
}
