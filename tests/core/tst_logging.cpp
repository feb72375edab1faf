#include <QProcess>
#include <QtTest>

namespace {

struct Run
{
    bool finished = false;
    QStringList lines;
};

Run runChild(const QString &rules, const QString &pattern, bool plain)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("QT_LOGGING_CONF"));
    environment.remove(QStringLiteral("QT_MESSAGE_PATTERN"));
    environment.remove(QStringLiteral("QT_LOGGING_RULES"));
    if (!rules.isNull())
        environment.insert(QStringLiteral("QT_LOGGING_RULES"), rules);
    if (!pattern.isNull())
        environment.insert(QStringLiteral("QT_MESSAGE_PATTERN"), pattern);
    QProcess child;
    child.setProcessEnvironment(environment);
    child.start(QStringLiteral(VELMORA_LOGGING_CHILD), plain ? QStringList{"plain"} : QStringList{});
    Run run;
    run.finished = child.waitForFinished(30000) && child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0;
    run.lines = QString::fromUtf8(child.readAllStandardError()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    return run;
}

const QStringList kParts{"app", "core", "video", "faces", "detection", "settings", "viewer360"};

} // namespace

class TestLogging : public QObject
{
    Q_OBJECT

private slots:
    // Debug lines follow the rules per category; warnings stay on throughout.
    void rulesPickCategories_data()
    {
        QTest::addColumn<QString>("rules");
        QTest::addColumn<QStringList>("debugFrom");
        QTest::newRow("no rules: every category") << QString() << (kParts + QStringList{"other"});
        QTest::newRow("only faces debug")
            << "velmora.*.debug=false;velmora.faces.debug=true" << QStringList{"faces", "other"};
        QTest::newRow("video and detection debug off")
            << "velmora.video.debug=false;velmora.detection.debug=false"
            << QStringList{"app", "core", "faces", "settings", "viewer360", "other"};
        QTest::newRow("all velmora off") << "velmora.*=false" << QStringList{"other"};
    }

    void rulesPickCategories()
    {
        QFETCH(QString, rules);
        QFETCH(QStringList, debugFrom);
        const Run run = runChild(rules, QString(), true);
        QVERIFY(run.finished);
        static const QRegularExpression debugLine(QStringLiteral("^(other\\.part: )?debug from (\\w+)$"));
        QStringList debugSeen;
        for (const QString &line : run.lines) {
            const QRegularExpressionMatch match = debugLine.match(line);
            if (match.hasMatch())
                debugSeen << match.captured(2);
        }
        QCOMPARE(debugSeen, debugFrom);
        const bool velmoraWarnings = !rules.contains(QLatin1String("velmora.*=false"));
        for (const QString &part : kParts)
            QCOMPARE(run.lines.contains(QStringLiteral("warning from ") + part), velmoraWarnings);
    }

    // The program's lines keep their first words; other categories keep Qt's prefix, and
    // a pattern of the developer's own shows every category.
    void lineLayout_data()
    {
        QTest::addColumn<bool>("plain");
        QTest::addColumn<QString>("pattern");
        QTest::addColumn<QString>("facesLine");
        QTest::addColumn<QString>("otherLine");
        QTest::newRow("plain lines") << true << QString() << "warning from faces"
                                     << "other.part: warning from other";
        QTest::newRow("Qt's default layout") << false << QString() << "velmora.faces: warning from faces"
                                             << "other.part: warning from other";
        QTest::newRow("own pattern wins over plain") << true << "[%{category}] %{message}"
                                                     << "[velmora.faces] warning from faces"
                                                     << "[other.part] warning from other";
    }

    void lineLayout()
    {
        QFETCH(bool, plain);
        QFETCH(QString, pattern);
        QFETCH(QString, facesLine);
        QFETCH(QString, otherLine);
        const Run run = runChild(QStringLiteral("*.debug=false"), pattern, plain);
        QVERIFY(run.finished);
        QVERIFY2(run.lines.contains(facesLine), qPrintable(run.lines.join(QLatin1Char('\n'))));
        QVERIFY2(run.lines.contains(otherLine), qPrintable(run.lines.join(QLatin1Char('\n'))));
    }
};

QTEST_GUILESS_MAIN(TestLogging)
#include "tst_logging.moc"
