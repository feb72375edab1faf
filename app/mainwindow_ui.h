/*
 * Builds the widget tree of the main window and keeps a pointer to its parts, so that other code
 * can reach them by member. setupUi stacks four rows in one vertical layout: the control bar, a
 * status row, the picture and the position slider. It ends by calling retranslateUi, which clears
 * the texts of the buttons and the frame rate label. Until setupUi has run the pointers are null.
 * No signals are connected here; that is left to the code using the form.
 */
#pragma once

#include "app/positionslider.h"

#include <QComboBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMainWindow>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWidget>

// The main window's form, built in code: a control bar above the video label.
class Ui_MainWindow
{
public:
    // Non-owning pointers: the widgets belong to their Qt parents and die with the window, so
    // nothing here deletes them. They must not be used once the window is gone.
    QWidget *centralwidget = nullptr;
    QVBoxLayout *verticalLayout = nullptr;
    QWidget *controlWidget = nullptr;
    QHBoxLayout *horizontalLayout = nullptr;
    QComboBox *sourceComboBox = nullptr;
    QPushButton *refreshButton = nullptr;
    QPushButton *selectFileButton = nullptr;
    QPushButton *startPauseButton = nullptr;
    QPushButton *stopButton = nullptr;
    QPushButton *captureButton = nullptr;
    QPushButton *recordButton = nullptr;
    QPushButton *rotateLeftButton = nullptr;
    QPushButton *rotateRightButton = nullptr;
    QFrame *line = nullptr;
    QPushButton *toggle360Button = nullptr;
    QPushButton *faceLogButton = nullptr;
    QPushButton *yoloLogButton = nullptr;
    QPushButton *settingsButton = nullptr;
    QPushButton *helpButton = nullptr;
    QPushButton *exitButton = nullptr;
    QLabel *fpsLabel = nullptr;
    QLabel *statusLabel = nullptr;
    QLabel *statusUndoLink = nullptr; // "Undo" beside the status line while a deletion can be undone
    QLabel *videoLabel = nullptr;
    PositionSlider *positionSlider = nullptr;

    // Order matters in here: a parent must exist before its children, and the order of adding to a
    // layout is the order on screen.
    void setupUi(QMainWindow *window)
    {
        // A name the caller has already given the window is kept.
        if (window->objectName().isEmpty())
            window->setObjectName("MainWindow");
        window->resize(1151, 618);
        window->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Maximum);

        centralwidget = new QWidget(window);
        centralwidget->setObjectName("centralwidget");
        centralwidget->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Maximum);
        verticalLayout = new QVBoxLayout(centralwidget);
        verticalLayout->setObjectName("verticalLayout");
        verticalLayout->setSpacing(2);
        verticalLayout->setContentsMargins(2, 2, 2, 2);

        controlWidget = new QWidget(centralwidget);
        controlWidget->setObjectName("controlWidget");
        controlWidget->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Maximum);
        controlWidget->setMinimumSize(0, 0);
        controlWidget->setMaximumSize(16777215, 16777215);
        horizontalLayout = new QHBoxLayout(controlWidget);
        horizontalLayout->setObjectName("horizontalLayout");

        sourceComboBox = new QComboBox(controlWidget);
        sourceComboBox->setObjectName("sourceComboBox");
        sourceComboBox->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
        sourceComboBox->setMinimumSize(0, 0);
        // Wide enough for every entry ("IP Camera", "Camera 12"), also for cameras that
        // arrive after the bar has been laid out.
        sourceComboBox->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
        // The width hint comes from this number, not from the entries present. Both sample names
        // have 9 characters, so 10 leaves one spare.
        sourceComboBox->setMinimumContentsLength(10);
        horizontalLayout->addWidget(sourceComboBox);

        // Makes a button without text and appends it to the bar, so the order of calls is the
        // order from left to right. It uses controlWidget and horizontalLayout, which must both
        // exist by then. With fixedPolicy true the button never grows beyond its size hint; with
        // false it keeps the QPushButton default and may widen when the bar has room.
        auto barButton = [this](const char *name, bool fixedPolicy) {
            auto *button = new QPushButton(controlWidget);
            button->setObjectName(name);
            if (fixedPolicy)
                button->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
            horizontalLayout->addWidget(button);
            return button;
        };
        refreshButton = barButton("refreshButton", true);
        selectFileButton = barButton("selectFileButton", true);
        startPauseButton = barButton("startPauseButton", true);
        stopButton = barButton("stopButton", true);
        captureButton = barButton("captureButton", true);
        recordButton = barButton("recordButton", true);
        rotateLeftButton = barButton("rotateLeftButton", true);
        rotateRightButton = barButton("rotateRightButton", true);

        // Added between two groups of barButton calls, so the rule stands between the rotate
        // buttons and the 360 button.
        line = new QFrame(controlWidget);
        line->setObjectName("line");
        line->setFrameShape(QFrame::VLine);
        line->setFrameShadow(QFrame::Sunken);
        horizontalLayout->addWidget(line);

        toggle360Button = barButton("toggle360Button", true);
        // From here on the buttons may stretch, unlike those before them.
        faceLogButton = barButton("faceLogButton", false);
        yoloLogButton = barButton("yoloLogButton", false);
        settingsButton = barButton("settingsButton", false);
        helpButton = barButton("helpButton", false);
        exitButton = barButton("exitButton", false);

        fpsLabel = new QLabel(controlWidget);
        fpsLabel->setObjectName("fpsLabel");
        fpsLabel->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
        fpsLabel->setMinimumSize(0, 0);
        horizontalLayout->addWidget(fpsLabel);

        verticalLayout->addWidget(controlWidget);

        // One quiet line of state under the controls; it never takes focus.
        statusLabel = new QLabel(centralwidget);
        statusLabel->setObjectName("statusLabel");
        // The text's length is ignored in the layout, so a long status cannot push the window
        // wider.
        statusLabel->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
        statusLabel->setFocusPolicy(Qt::NoFocus);
        statusLabel->setTextInteractionFlags(Qt::NoTextInteraction);
        statusLabel->setStyleSheet(QStringLiteral("QLabel { color: #505050; padding: 0px 4px; }"));
        statusLabel->hide();
        statusUndoLink = new QLabel(QStringLiteral("<a href=\"undo\">Undo</a>"), centralwidget);
        statusUndoLink->setObjectName("statusUndoLink");
        statusUndoLink->setTextFormat(Qt::RichText);
        // The link reacts to the mouse only. QLabel does not open links itself by default; a click
        // emits linkActivated with the href, here "undo", so code listening for it depends on that
        // string.
        statusUndoLink->setTextInteractionFlags(Qt::LinksAccessibleByMouse);
        statusUndoLink->setFocusPolicy(Qt::NoFocus);
        statusUndoLink->setStyleSheet(QStringLiteral("QLabel { padding: 0px 6px; font-weight: bold; }"));
        statusUndoLink->hide();
        // Made without a parent; addLayout below hands it to verticalLayout. While both labels are
        // hidden the row takes no height, and the picture gets the space.
        auto *statusRow = new QHBoxLayout;
        statusRow->setContentsMargins(0, 0, 0, 0);
        statusRow->setSpacing(0);
        // Stretch 1 gives the status text all the width left over, which keeps the undo link at
        // the right edge at its own size.
        statusRow->addWidget(statusLabel, 1);
        statusRow->addWidget(statusUndoLink);
        verticalLayout->addLayout(statusRow);

        videoLabel = new QLabel(centralwidget);
        videoLabel->setObjectName("videoLabel");
        // The size hint of a label follows its pixmap. Ignoring it in both directions keeps a
        // large frame from growing the window, and lets the label shrink again down to the 640 x
        // 360 minimum below.
        videoLabel->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
        videoLabel->setMinimumSize(640, 360);
        videoLabel->setAlignment(Qt::AlignCenter);
        verticalLayout->addWidget(videoLabel);

        // A file's position, under the picture; hidden for every other source.
        positionSlider = new PositionSlider(centralwidget);
        // A hidden widget takes no room in the layout, so the picture reaches the bottom until the
        // slider is shown.
        positionSlider->hide();
        verticalLayout->addWidget(positionSlider);

        // The window takes ownership of the central widget, and with it of everything built above.
        window->setCentralWidget(centralwidget);
        retranslateUi();
    }

    // Needs setupUi first, since it follows every button pointer without a check. It sets empty
    // texts, so a later call would wipe any text put on these buttons or on the frame rate label
    // since. The undo link and the combo box entries are left alone.
    void retranslateUi()
    {
        for (QPushButton *button : {refreshButton, selectFileButton, startPauseButton, stopButton, captureButton,
                                    recordButton, rotateLeftButton, rotateRightButton, toggle360Button, faceLogButton,
                                    yoloLogButton, settingsButton, helpButton, exitButton})
            button->setText(QString());
        fpsLabel->setText(QString());
    }
};

namespace Ui {
// Adds nothing to its base; the namespace lets the form share the name MainWindow with the window
// class itself.
class MainWindow : public Ui_MainWindow
{};
} // namespace Ui
