#pragma once

#include <QWidget>

class QLabel;
class QSlider;

// The position of a playing file under the picture: a slider to drag, and the time
// and the length beside it ("0:42 / 3:10"). It only asks for seeks; the file is the
// frame source's.
class PositionSlider : public QWidget
{
    Q_OBJECT

public:
    explicit PositionSlider(QWidget *parent = nullptr);

    // The file's length; 0 or less: unknown, the slider cannot be dragged.
    void setDuration(qint64 ms);
    qint64 duration() const { return m_durationMs; }
    // The time of the frame shown; ignored while the user drags.
    void setPosition(qint64 ms);
    qint64 position() const;
    QString timeText() const;
    bool isDragging() const;

    // "0:42", "3:10", "1:02:05" (whole seconds, hours only when there are any).
    static QString formatTime(qint64 ms);

signals:
    // The user let go of the handle, or clicked or stepped the slider, at `ms`.
    void seekRequested(qint64 ms);

private:
    void showTime(qint64 ms);

    QSlider *m_slider = nullptr;
    QLabel *m_time = nullptr;
    qint64 m_durationMs = 0;
};
