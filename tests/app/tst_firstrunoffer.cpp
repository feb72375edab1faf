// What a start offers before any setting was chosen, from which model files are there.
#include <QtTest>

#include <QSettings>

#include "settings/firstrunoffer.h"
#include "testenv.h"

using velmora::FirstRunOffer;

namespace {
// Checks how FirstRunOffer turns the missing model files, and whether settings were chosen, into
// an offer, a status text or nothing. decision() passes invented lists to decide(), so no model
// has to be on disk. The other two tests use real INI files in scratch folders:
// whatCountsAsChosen() asks which keys count as a choice, and acceptAndDeclineWriteTheFile() lets
// accept() or decline() write, then reads the result through a second QSettings. It ends by asking
// settingsChosen(), so the writing side is held to what the reading side accepts.
const QStringList kFace{"face_detection_yunet_2023mar.onnx", "face_recognition_sface_2021dec.onnx",
                        "facial_expression_recognition_mobilefacenet_2022july.onnx"};
const QStringList kDetection{"yolov4.cfg", "yolov4.weights", "coco.names"};
// Only text to be repeated in the status, not folders the test creates. The last one is what the
// rows and the once-only count look for.
const QStringList kFolders{"/work/dir", "/opt/velmora", "/home/u/.local/share/Velmora Video Analyzer/models"};
} // namespace

class TestFirstRunOffer : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { velmora::test::resetTestHome(); }

    void decision_data()
    {
        QTest::addColumn<bool>("chosen");
        // Both lists name what is absent, so an empty list means that all files of that analysis
        // are there.
        QTest::addColumn<QStringList>("missingFace");
        QTest::addColumn<QStringList>("missingDetection");
        QTest::addColumn<bool>("faces");
        QTest::addColumn<bool>("detection");
        QTest::addColumn<QStringList>("statusHas");
        QTest::addColumn<QStringList>("statusLacks");

        QTest::newRow("first start, all six files there: both offered, nothing to say")
            << false << QStringList() << QStringList() << true << true << QStringList() << QStringList();
        // With nothing there at all the status speaks of the models as a whole. File names appear
        // in quotes when they are listed singly, so the quoted name must be missing here.
        QTest::newRow("first start, no model at all: no offer, the status says so and where it looked")
            << false << kFace << kDetection << false << false
            << (QStringList{"No model files found", "face recognition and object detection cannot be switched on",
                            "scripts/get-models.sh"}
                + kFolders)
            << QStringList{"\"yolov4.cfg\""};
        // One absent file out of three is enough to hold back detection, and faces are still
        // offered. This row has an offer and a status text at the same time.
        QTest::newRow("first start, only the weights missing: faces offered, the weights named")
            << false << QStringList() << QStringList{"yolov4.weights"} << true << false
            << QStringList{"Object detection cannot be switched on: \"yolov4.weights\" not found", kFolders.last()}
            << QStringList{"Face recognition", "yolov4.cfg"};
        // The index picks the second network of kFace; the first one is present and so must not be
        // named.
        QTest::newRow("first start, one face network missing: detection offered, the network named")
            << false << QStringList{kFace.at(1)} << QStringList() << false << true
            << QStringList{"Face recognition cannot be switched on: \"face_recognition_sface_2021dec.onnx\" not found"}
            << QStringList{"Object detection", kFace.at(0)};
        QTest::newRow("settings chosen before, all there: nothing")
            << true << QStringList() << QStringList() << false << false << QStringList() << QStringList();
        QTest::newRow("settings chosen before, none there: nothing, the loads say it when switched on")
            << true << kFace << kDetection << false << false << QStringList() << QStringList();
    }

    void decision()
    {
        QFETCH(bool, chosen);
        QFETCH(QStringList, missingFace);
        QFETCH(QStringList, missingDetection);
        QFETCH(bool, faces);
        QFETCH(bool, detection);
        QFETCH(QStringList, statusHas);
        QFETCH(QStringList, statusLacks);
        // Both missing lists have the same type, so swapping them would still compile; the order
        // is faces, then detection.
        const FirstRunOffer offer = FirstRunOffer::decide({chosen, missingFace, missingDetection, kFolders});
        QCOMPARE(offer.offersFaces(), faces);
        QCOMPARE(offer.offersDetection(), detection);
        // One analysis that can be switched on is enough for an offer, and the two button and
        // notice texts exist exactly when there is one.
        QCOMPARE(offer.offers(), faces || detection);
        QCOMPARE(offer.offerText().isEmpty(), !offer.offers());
        QCOMPARE(offer.acceptText().isEmpty(), !offer.offers());
        QCOMPARE(offer.statusText().isEmpty(), statusHas.isEmpty());
        for (const QString &part : statusHas)
            QVERIFY2(offer.statusText().contains(part), qPrintable(offer.statusText() + " lacks " + part));
        for (const QString &part : statusLacks)
            QVERIFY2(!offer.statusText().contains(part), qPrintable(offer.statusText() + " has " + part));
        // The folders once, however many files are missing.
        if (!statusHas.isEmpty())
            QCOMPARE(offer.statusText().count(kFolders.last()), 1);
        // Detection is offered as finding people, in line with the single class "person" that
        // accept() writes.
        if (faces && detection)
            QVERIFY(offer.offerText().contains("face recognition") && offer.offerText().contains("people"));
    }

    void whatCountsAsChosen_data()
    {
        QTest::addColumn<QVariantMap>("keys");
        QTest::addColumn<bool>("chosen");
        QTest::newRow("no file") << QVariantMap() << false;
        // A file that exists and holds a key is not enough; this key leaves the start a first
        // start.
        QTest::newRow("only the file dialog's folder") << QVariantMap{{"lastVideoFolder", "/tmp"}} << false;
        QTest::newRow("one setting") << QVariantMap{{"Process/DelayMS", 30}} << true;
        // The key's presence counts, not its value, which is what makes a declined offer stick.
        QTest::newRow("switches written off") << QVariantMap{{"Process/recognizeFace", false}} << true;
    }

    void whatCountsAsChosen()
    {
        QFETCH(QVariantMap, keys);
        QFETCH(bool, chosen);
        const QString path = velmora::test::makeScratchDir("chosen") + "/config.ini";
        {
            // Leaving the block destroys this QSettings, which writes its changes out before the
            // second one opens the file.
            QSettings settings(path, QSettings::IniFormat);
            for (auto it = keys.cbegin(); it != keys.cend(); ++it)
                settings.setValue(it.key(), it.value());
        }
        QSettings settings(path, QSettings::IniFormat);
        QCOMPARE(FirstRunOffer::settingsChosen(settings), chosen);
    }

    // The click writes the keys into the file; declining writes the switches off, so the
    // next start is no first start.
    void acceptAndDeclineWriteTheFile_data()
    {
        QTest::addColumn<QStringList>("missingDetection");
        QTest::addColumn<bool>("accept");
        // In this and the next two columns an invalid QVariant means that the key must be absent,
        // which is not the same as false.
        QTest::addColumn<QVariant>("face");
        QTest::addColumn<QVariant>("yolo");
        QTest::addColumn<QVariant>("classes");
        QTest::newRow("accepted, both") << QStringList() << true << QVariant(true) << QVariant(true)
                                        << QVariant(QStringList{"person"});
        // The detection switch is left out of the file, not written as false, because detection
        // was not on offer.
        QTest::newRow("accepted, faces only")
            << QStringList{"coco.names"} << true << QVariant(true) << QVariant() << QVariant();
        QTest::newRow("declined") << QStringList() << false << QVariant(false) << QVariant(false) << QVariant();
    }

    void acceptAndDeclineWriteTheFile()
    {
        QFETCH(QStringList, missingDetection);
        QFETCH(bool, accept);
        QFETCH(QVariant, face);
        QFETCH(QVariant, yolo);
        QFETCH(QVariant, classes);
        const QString path = velmora::test::makeScratchDir("written") + "/config.ini";
        // No face file is missing, so faces are on offer in each row; only detection varies.
        const FirstRunOffer offer = FirstRunOffer::decide({false, {}, missingDetection, kFolders});
        {
            QSettings settings(path, QSettings::IniFormat);
            if (accept)
                offer.accept(settings);
            else
                FirstRunOffer::decline(settings);
        }
        QSettings back(path, QSettings::IniFormat);
        // An INI file gives values back as text, and a list of one entry comes back as a plain
        // string, so both sides are converted before comparing. The bool branch asks contains()
        // first because an absent key would also read as false. The list branch needs no such
        // check: an absent key gives an empty list, which differs from {"person"}.
        const auto compareKey = [&back](const char *key, const QVariant &expected) {
            if (!expected.isValid())
                return !back.contains(key);
            if (expected.typeId() == QMetaType::QStringList)
                return back.value(key).toStringList() == expected.toStringList();
            return back.contains(key) && back.value(key).toBool() == expected.toBool();
        };
        QVERIFY(compareKey("Process/recognizeFace", face));
        QVERIFY(compareKey("YOLO/enable", yolo));
        QVERIFY(compareKey("YOLO/selected_classes", classes));
        QVERIFY(FirstRunOffer::settingsChosen(back));
    }
};

QTEST_GUILESS_MAIN(TestFirstRunOffer)
#include "tst_firstrunoffer.moc"
