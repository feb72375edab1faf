/*
 * Runs the format-checking script on small scratch folders and compares its exit code and the
 * files it lists with what is expected. A data row describes the folder as short strings; the test
 * turns them into files holding a well or badly laid-out sample, optionally stages some in a new
 * git repository, then starts the script and filters its output down to file names. The samples
 * are judged by the project's own style file, copied into the folder, so they have to be kept in
 * step with it.
 */
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

namespace {

const char kLaidOut[] = "#include <QString>\n"
                        "\n"
                        "namespace {\n"
                        "int twice(int value)\n"
                        "{\n"
                        "    return 2 * value;\n"
                        "}\n"
                        "} // namespace\n";
// A free function on one line, no spaces around '*', no namespace comment.
const char kNotLaidOut[] = "#include <QString>\n"
                           "\n"
                           "namespace {\n"
                           "int twice(int value) { return 2*value; }\n"
                           "}\n";

// Creates missing parent folders first, which names such as sub/bad.h need. A short write counts
// as failure, and the file is closed when the function returns.
bool write(const QString &path, const QByteArray &text)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(text) == text.size();
}

} // namespace

class TestCheckFormat : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // Failing here keeps the rows from running, so a missing tool shows up as one clear
        // message.
        QVERIFY2(!QStandardPaths::findExecutable(QStringLiteral("clang-format")).isEmpty(),
                 "clang-format is not installed (scripts/setup.sh installs it)");
    }

    // Files are given as "path=good" or "path=bad"; "git:" before a path stages it in a
    // git work tree made of the folder.
    void listsTheFilesThatDiffer_data()
    {
        QTest::addColumn<QStringList>("files");
        QTest::addColumn<bool>("styleFile");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QStringList>("listed");
        QTest::newRow("one laid-out file") << QStringList{"good.cpp=good"} << true << 0 << QStringList{};
        QTest::newRow("a bad file beside a good one")
            << QStringList{"good.cpp=good", "bad.cpp=bad"} << true << 1 << QStringList{"bad.cpp"};
        QTest::newRow("a bad header in a subfolder") << QStringList{"good.cpp=good", "sub/bad.h=bad", "sub/good.h=good"}
                                                     << true << 1 << QStringList{"sub/bad.h"};
        QTest::newRow("other kinds of file are not checked")
            << QStringList{"good.cpp=good", "notes.txt=bad", "tool.py=bad"} << true << 0 << QStringList{};
        QTest::newRow("build folder is not checked")
            << QStringList{"good.cpp=good", "build/gen/moc_x.cpp=bad"} << true << 0 << QStringList{};
        // untracked.cpp is badly laid out as well, but it is not staged and so must be absent from
        // the list.
        QTest::newRow("git tree: only tracked files")
            << QStringList{"git:good.cpp=good", "git:bad.cpp=bad", "untracked.cpp=bad"} << true << 1
            << QStringList{"bad.cpp"};
        // Exit code 2 separates "could not check" from 1, "found differences"; nothing is listed
        // although the file is bad.
        QTest::newRow("no style file: cannot check") << QStringList{"bad.cpp=bad"} << false << 2 << QStringList{};
    }

    void listsTheFilesThatDiffer()
    {
        QFETCH(QStringList, files);
        QFETCH(bool, styleFile);
        QFETCH(int, exitCode);
        QFETCH(QStringList, listed);

        QTemporaryDir scratch;
        QVERIFY(scratch.isValid());
        if (styleFile)
            QVERIFY(
                QFile::copy(QStringLiteral(VELMORA_SOURCE_DIR "/.clang-format"), scratch.filePath(".clang-format")));
        QStringList tracked;
        // Taken by value because the prefix is cut off in place.
        for (QString entry : files) {
            const bool git = entry.startsWith(QLatin1String("git:"));
            if (git)
                entry.remove(0, 4);
            // For "git:bad.cpp=bad" the prefix is already gone, so this gives "bad.cpp" and the
            // next line false. A word other than "good" selects the bad sample.
            const QString path = entry.section(QLatin1Char('='), 0, 0);
            const bool good = entry.section(QLatin1Char('='), 1) == QLatin1String("good");
            QVERIFY(write(scratch.filePath(path), good ? kLaidOut : kNotLaidOut));
            if (git)
                tracked << path;
        }
        // Rows without a "git:" entry skip this, which leaves the scratch folder without a
        // repository.
        if (!tracked.isEmpty()) {
            QProcess git;
            git.setWorkingDirectory(scratch.path());
            git.start(QStringLiteral("git"), {QStringLiteral("init"), QStringLiteral("-q")});
            QVERIFY(git.waitForFinished() && git.exitCode() == 0);
            // Staging is enough for git to count the files as tracked; with no commit, no user
            // name or mail has to be configured. The process object can be reused because the
            // first command has finished.
            git.start(QStringLiteral("git"), QStringList{QStringLiteral("add")} + tracked);
            QVERIFY(git.waitForFinished() && git.exitCode() == 0);
        }

        QProcess check;
        check.start(QStringLiteral("/bin/bash"),
                    {QStringLiteral(VELMORA_SOURCE_DIR "/scripts/check-format.sh"), scratch.path()});
        QVERIFY(check.waitForFinished(60000));
        const QString out = QString::fromUtf8(check.readAllStandardOutput());
        // The exit status is tested first because the exit code means nothing after a crash.
        QVERIFY2(check.exitStatus() == QProcess::NormalExit && check.exitCode() == exitCode,
                 qPrintable(QStringLiteral("exit %1\n%2%3")
                                .arg(check.exitCode())
                                .arg(out, QString::fromUtf8(check.readAllStandardError()))));
        // The list: the lines between the heading and the hint.
        QStringList lines = out.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        QStringList seen;
        // A line without one of these three openings counts as a file name, so an unexpected
        // message on standard output makes the comparison fail.
        for (const QString &line : lines) {
            if (!line.startsWith(QLatin1String("Not laid out")) && !line.startsWith(QLatin1String("Fix with"))
                && !line.startsWith(QLatin1String("All ")))
                seen << line;
        }
        // Order counts here, and the paths are relative to the checked folder.
        QCOMPARE(seen, listed);
    }
};

QTEST_GUILESS_MAIN(TestCheckFormat)
#include "tst_checkformat.moc"
