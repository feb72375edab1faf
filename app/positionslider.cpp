/*
 * Shows a position in a file as a slider with a time label, in milliseconds throughout. The owner
 * sets the length with setDuration and then feeds setPosition as playback moves on. Only the
 * user's moves come back out, as seekRequested; both setters block the signals of this widget so
 * that playback does not seek itself.
 */
#include "app/positionslider.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QSlider>

PositionSlider::PositionSlider(QWidget *parent)
    : QWidget(parent)
    , m_slider(new QSlider(Qt::Horizontal, this))
    , m_time(new QLabel(this))
{
    setObjectName(QStringLiteral("positionSlider"));
    m_slider->setObjectName(QStringLiteral("positionSliderBar"));
    m_time->setObjectName(QStringLiteral("positionTimeLabel"));
    // The picture keeps the keyboard; the slider is for the mouse.
    m_slider->setFocusPolicy(Qt::NoFocus);
    m_slider->setSingleStep(1000);
    m_slider->setPageStep(10000);
    // Without tracking, valueChanged waits for the release, so a drag asks for one seek instead of
    // one for each step.
    m_slider->setTracking(false);
    m_time->setStyleSheet(QStringLiteral("QLabel { color: #505050; padding: 0px 4px; }"));
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(4, 0, 4, 0);
    layout->addWidget(m_slider, 1);
    layout->addWidget(m_time);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);

    // The time follows the handle while it is dragged; the seek comes when it is let go.
    connect(m_slider, &QSlider::sliderMoved, this, [this](int value) { showTime(value); });
    connect(m_slider, &QSlider::valueChanged, this, [this](int value) {
        showTime(value);
        if (!signalsBlocked())
            emit seekRequested(value);
    });
    // Starts with no length: slider disabled, label at 0:00.
    setDuration(0);
}

void PositionSlider::setDuration(qint64 ms)
{
    m_durationMs = qMax<qint64>(0, ms);
    // Blocks this object only. The inner slider still emits, so the handler above runs and updates
    // the time but sends no seek.
    const QSignalBlocker blocker(this);
    // QSlider counts in int, so the range stops at INT_MAX, about 24.8 days; the label still shows
    // the full length.
    m_slider->setRange(0, int(qMin<qint64>(m_durationMs, INT_MAX)));
    m_slider->setEnabled(m_durationMs > 0);
    m_slider->setValue(0);
    showTime(0);
}

void PositionSlider::setPosition(qint64 ms)
{
    // Playback must not pull the handle away from the user during a drag.
    if (m_slider->isSliderDown())
        return;
    const QSignalBlocker blocker(this);
    m_slider->setValue(int(qBound<qint64>(0, ms, qint64(m_slider->maximum()))));
    // An unchanged value emits nothing, so the label is refreshed here as well.
    showTime(m_slider->value());
}

qint64 PositionSlider::position() const
{
    // During a drag this is still the value from before it, as tracking is off.
    return m_slider->value();
}

QString PositionSlider::timeText() const
{
    return m_time->text();
}

bool PositionSlider::isDragging() const
{
    return m_slider->isSliderDown();
}

QString PositionSlider::formatTime(qint64 ms)
{
    // Part seconds are cut off and negative times count as 0. For example, 3725000 ms is 3725 s,
    // which gives 1:02:05, while 65000 ms gives 1:05.
    const qint64 seconds = qMax<qint64>(0, ms) / 1000;
    const qint64 hours = seconds / 3600;
    const qint64 minutes = (seconds / 60) % 60;
    const qint64 rest = seconds % 60;
    if (hours > 0)
        return QStringLiteral("%1:%2:%3")
            .arg(hours)
            .arg(minutes, 2, 10, QLatin1Char('0'))
            .arg(rest, 2, 10, QLatin1Char('0'));
    return QStringLiteral("%1:%2").arg(minutes).arg(rest, 2, 10, QLatin1Char('0'));
}

void PositionSlider::showTime(qint64 ms)
{
    m_time->setText(m_durationMs > 0 ? formatTime(ms) + QStringLiteral(" / ") + formatTime(m_durationMs)
                                     : formatTime(ms));
}
