// Loading the detector from the model search path: each way it can fail names the file.
#include <QDir>
#include <QTemporaryDir>
#include <QtTest>

#include "detection/yololoader.h"
#include "tinydarknet.h"

using velmora::ModelProblem;

// Each data row gets a fresh folder holding a complete tiny model, damages at most one of its
// files, and checks what the loader returns.
class TestYoloLoader : public QObject
{
    Q_OBJECT

private slots:
    // Runs before every data row. The loader is given no folder, so the model is offered to it
    // through the current directory.
    void init()
    {
        originalDir = QDir::currentPath();
        // Replacing the pointer also deletes the previous row's folder, so no damaged file carries
        // over.
        folder.reset(new QTemporaryDir);
        QVERIFY(folder->isValid());
        QDir::setCurrent(folder->path());
    }
    // Leaves the temporary folder before it is removed, since some platforms refuse to delete a
    // directory that is in use as the current one.
    void cleanup() { QDir::setCurrent(originalDir); }

    void loads_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QString>("file");
        // The cause travels as an int, a type that test data can hold without registering the
        // enum; loads() converts the same way to compare.
        QTest::addColumn<int>("cause");
        QTest::newRow("all three there") << ""
                                         << "" << int(ModelProblem::Cause::None);
        QTest::newRow("weights missing") << "remove"
                                         << "yolov4.weights" << int(ModelProblem::Cause::FileMissing);
        QTest::newRow("names missing") << "remove"
                                       << "coco.names" << int(ModelProblem::Cause::FileMissing);
        QTest::newRow("cfg missing") << "remove"
                                     << "yolov4.cfg" << int(ModelProblem::Cause::FileMissing);
        QTest::newRow("weights cut short") << "truncate"
                                           << "yolov4.weights" << int(ModelProblem::Cause::FileUnreadable);
        QTest::newRow("names empty") << "truncate"
                                     << "coco.names" << int(ModelProblem::Cause::FileUnreadable);
        QTest::newRow("cfg garbage") << "garbage"
                                     << "yolov4.cfg" << int(ModelProblem::Cause::FileUnreadable);
    }
    void loads()
    {
        QFETCH(QString, fault);
        QFETCH(QString, file);
        QFETCH(int, cause);
        // The class count passed here matches the three lines of coco.names written next, and the
        // success row expects three names back.
        tinydarknet::writeModel(folder->path(), 3);
        tinydarknet::writeText(folder->filePath("coco.names"), "person\ncar\ndog\n");
        // An empty fault matches no branch and leaves the model whole. For example, "remove" with
        // "coco.names" deletes just that file, while "truncate" leaves it present but empty, which
        // separates a missing file from an unreadable one.
        if (fault == "remove")
            QVERIFY(QFile::remove(folder->filePath(file)));
        else if (fault == "truncate")
            tinydarknet::writeText(folder->filePath(file), QByteArray());
        else if (fault == "garbage")
            tinydarknet::writeText(folder->filePath(file), "[net\nwidth=oops\n[convolutional]\nfilters=-3\n");

        const velmora::LoadedDetector loaded = velmora::loadYoloDetector(false);
        if (cause == int(ModelProblem::Cause::None)) {
            QVERIFY(loaded.detector);
            QVERIFY(loaded.problems.isEmpty());
            QCOMPARE(loaded.detector->names().size(), std::size_t(3));
            return;
        }
        QVERIFY(!loaded.detector);
        // Exactly one problem is expected, so the two undamaged files must not be reported along
        // with the damaged one.
        QCOMPARE(loaded.problems.size(), 1);
        QCOMPARE(int(loaded.problems.first().cause()), cause);
        QCOMPARE(loaded.problems.first().fileName(), file);
    }

private:
    QString originalDir;
    std::unique_ptr<QTemporaryDir> folder;
};

// Runs on a core application without a GUI, so no display is needed.
QTEST_GUILESS_MAIN(TestYoloLoader)
#include "tst_yololoader.moc"
