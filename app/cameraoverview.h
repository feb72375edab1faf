#pragma once

#include <QAbstractButton>
#include <QImage>
#include <QList>
#include <QString>
#include <QStringList>
#include <QWidget>

class QGridLayout;

// One camera in the overview: its newest picture, scaled into the tile with its aspect
// ratio kept on a dark ground ("No picture" until one comes), and the camera's name
// under it. A button: a left click, or Space or Enter while it has the focus.
class CameraTile : public QAbstractButton
{
    Q_OBJECT

public:
    explicit CameraTile(const QString &name, QWidget *parent = nullptr);

    QString name() const { return text(); }
    // Keeps the picture (shared, not copied) in place of the one before and repaints
    // the tile later; the picture must own its pixels.
    void setPicture(const QImage &picture);
    QImage picture() const { return m_picture; }
    // Where the picture is drawn, in the tile's own coordinates; empty while none came.
    QRect pictureRect() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void enterEvent(QEnterEvent *event) override;
    void leaveEvent(QEvent *event) override;

private:
    QRect pictureArea() const;
    int nameHeight() const;

    QImage m_picture;
};

// A window with every camera's newest picture side by side: tiles in the order the
// cameras were added, in a grid of ceil(sqrt(n)) columns. Activating a tile asks for
// that camera's own window.
//
// showPicture() is meant for every frame each camera shows: it keeps the picture and
// schedules a repaint of that one tile, nothing more; each paint scales the picture
// once, straight into the tile.
class CameraOverview : public QWidget
{
    Q_OBJECT

public:
    static constexpr const char *kTitle = "Cameras \u2014 Velmora Video Analyzer";

    // A window of its own, also when it has a parent.
    explicit CameraOverview(QWidget *parent = nullptr);

    // A new tile at the end; a name already there is left as it is.
    void addCamera(const QString &name);
    // Its tile and picture go; the others keep their order.
    void removeCamera(const QString &name);
    QStringList cameras() const;
    int columnCount() const;

    // The camera's newest picture (ignored for a name not added; a null picture brings
    // back "No picture"). Cheap, never blocks; only the newest picture per camera is
    // kept, shared with the caller. A picture that wraps memory its caller reuses (a
    // cv::Mat's buffer) must be copied first.
    void showPicture(const QString &name, const QImage &picture);

    CameraTile *tile(const QString &name) const;

signals:
    void cameraActivated(const QString &name);

private:
    void arrangeTiles();

    QGridLayout *m_grid = nullptr;
    QList<CameraTile *> m_tiles;
};
