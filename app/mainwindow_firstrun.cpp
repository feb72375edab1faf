// The first start: analysis switched on in one click where its models are in place, and
// the missing model files said at once where they are not.
#include "app/mainwindow.h"

#include <QBoxLayout>
#include <QDebug>

#include "app/mainwindow_ui.h"
#include "app/noticebar.h"
#include "core/logging.h"
#include "detection/yololoader.h"
#include "faces/facemodels.h"
#include "settings/configstore.h"
#include "settings/firstrunoffer.h"
#include "settings/modellocator.h"
#include "settings/modelproblem.h"

namespace {
// Only whether each file is there and opens: nothing is loaded for the offer.
QStringList unusable(const QStringList &files)
{
    QStringList out;
    for (const QString &file : files) {
        if (velmora::ModelProblem::checkFile(file).isProblem())
            out << file;
    }
    return out;
}
} // namespace

void MainWindow::offerFirstRun()
{
    velmora::FirstRunOffer::Input input;
    input.settingsChosen = velmora::FirstRunOffer::settingsChosen(*velmora::openSettings());
    input.missingFaceFiles = unusable(velmora::FaceModels::fileNames());
    input.missingDetectionFiles = unusable(velmora::yoloModelFiles());
    input.searchFolders = velmora::modelSearchFolders();
    const velmora::FirstRunOffer offer = velmora::FirstRunOffer::decide(input);

    modelNotices.setStandingText(offer.statusText());
    setStatus(StatusLine::Topic::Analysis, modelNotices.statusText());
    if (!offer.offers())
        return;

    auto *bar = new NoticeBar(ui->centralwidget);
    firstRunBar = bar;
    bar->setOffer(offer.offerText(), offer.acceptText());
    ui->verticalLayout->insertWidget(1, bar);
    // Now, not at the layout's next turn, so the window is sized with it.
    bar->show();
    connect(bar, &NoticeBar::accepted, this, [this, offer] {
        QStringList what;
        if (offer.offersFaces())
            what << QStringLiteral("face recognition");
        if (offer.offersDetection())
            what << QStringLiteral("object detection (person)");
        qCDebug(lcApp).noquote() << "First start: switching on" << what.join(QStringLiteral(" and "));
        offer.accept(*velmora::openSettings());
        closeFirstRunOffer();
        // As a save in the settings dialog applies what it wrote.
        refreshSettings();
    });
    connect(bar, &NoticeBar::dismissed, this, [this] {
        velmora::FirstRunOffer::decline(*velmora::openSettings());
        closeFirstRunOffer();
    });
    if (ui->videoLabel->isHidden())
        fitStoppedWindow();
}

void MainWindow::closeFirstRunOffer()
{
    if (!firstRunBar)
        return;
    firstRunBar->hide();
    firstRunBar->deleteLater();
    firstRunBar = nullptr;
    if (ui->videoLabel->isHidden())
        fitStoppedWindow();
}
