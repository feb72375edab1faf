// The settings dialog's "Database URL" field and its "Test connection" button against a
// real PostgreSQL server of the test's own: the server's answer or its refusal beside the
// button, a dead or silent server answered while the dialog goes on painting, and OK
// storing the URL or refusing one that holds a password.
#include <QApplication>
#include <QDialogButtonBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QSpinBox>
#include <QThreadPool>
#include <QTimer>
#include <QtTest>

#include <functional>

#include "latenessprobe.h"
#include "pgserver.h"
#include "settings/configstore.h"
#include "settings/settingsdialog.h"
#include "testenv.h"

using velmora::test::LatenessProbe;
using velmora::test::PgServer;

namespace {

// The password of the role "velmora", which the tests also look for in texts where it must not
// appear. It contains a colon, the field separator of a PostgreSQL password file, where it has to
// be escaped with a backslash.
const QString kPassword = QStringLiteral("Sesame-7q:x");
// The field is read before the worker is done: longer than any answer here may take.
constexpr int kAnswerMs = 15000;
// How late the GUI thread may be while a check runs.
constexpr qint64 kMaxLatenessMs = 50;

// Ends the whole test program when no widget has this name and type, so callers can use the
// pointer at once.
template <typename T>
T *control(QDialog &dialog, const char *name)
{
    T *widget = dialog.findChild<T *>(QLatin1String(name));
    if (!widget)
        qFatal("no control %s", name);
    return widget;
}

// Gives empty bytes when there is no settings file, which is the usual state after init().
// Comparing two reads then also shows that no file with content has appeared.
QByteArray fileBytes()
{
    QFile file(velmora::settingsFilePath());
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

void pressOk(QDialog &dialog)
{
    QTest::mouseClick(control<QDialogButtonBox>(dialog, "buttonBox")->button(QDialogButtonBox::Ok), Qt::LeftButton);
}

// Runs `handle` on the next modal dialog of type T once it is up.
template <typename T>
void onNextModal(std::function<void(T *)> handle)
{
    // Looks every 50 ms and arms itself again until a modal widget of type T is active; a modal of
    // another type is passed over, since the cast gives null. It must be called before the action
    // that opens the box: a box that blocks its caller still runs an event loop, and there the
    // timer fires. Whatever the handler captures by reference must live until then.
    QTimer::singleShot(50, [handle] {
        auto *modal = qobject_cast<T *>(QApplication::activeModalWidget());
        if (!modal) {
            onNextModal<T>(handle);
            return;
        }
        handle(modal);
    });
}

// Counts the paint events a widget gets.
class PaintCounter : public QObject
{
public:
    // The counter does not own the widget. Qt drops the filter when the counter is destroyed, so
    // it may go first.
    explicit PaintCounter(QWidget *widget) { widget->installEventFilter(this); }
    int count = 0;

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::Paint)
            ++count;
        // Lets the event through; returning true would keep the widget from painting at all.
        return false;
    }
};

} // namespace

// One server serves all tests, so its state carries over from one to the next. init() gives each
// test and data row an empty settings file path and the right password file, and cleanup() brings
// a stopped or frozen server back. Tests that need no server also run where none is available.
class TestSettingsDatabase : public QObject
{
    Q_OBJECT

    PgServer server;
    QString shots;

    // libpq reads PGPASSFILE when it opens a connection, so this has to be called before the
    // button is pressed.
    static void usePasswordFile(const QString &path) { qputenv("PGPASSFILE", QFile::encodeName(path)); }

    // The answer beside the button once the check is over; empty when it never came.
    static QString testConnection(SettingsDialog &dialog, const QString &url)
    {
        auto *field = control<QLineEdit>(dialog, "lineEditDatabaseUrl");
        auto *button = control<QPushButton>(dialog, "pushButtonTestConnection");
        auto *answer = control<QLabel>(dialog, "labelConnectionAnswer");
        field->clear();
        // Types key by key instead of calling setText(), so the field goes through the same
        // signals as with a user.
        QTest::keyClicks(field, url);
        QTest::mouseClick(button, Qt::LeftButton);
        QElapsedTimer clock;
        clock.start();
        // The button stays disabled while a check runs, so its return marks the end. qWait() keeps
        // the event loop going, without which the answer could not reach the dialog. An answer
        // that is there when the click returns skips the loop.
        while (!button->isEnabled() && clock.elapsed() < kAnswerMs)
            QTest::qWait(5);
        // A button still disabled means that the time ran out; the label then holds only the
        // progress text, which must not pass for an answer.
        return button->isEnabled() ? answer->text() : QString();
    }

private slots:
    void initTestCase()
    {
        velmora::test::resetTestHome();
        QApplication::setApplicationName("Velmora Video Analyzer");
        const QString work = velmora::test::makeScratchDir("work");
        QVERIFY(QFile::copy(velmora::test::sharedModel("coco.names"), work + "/coco.names"));
        QVERIFY(QDir::setCurrent(work));
        shots = velmora::test::makeScratchDir("screenshots");

        // Returns without a failure on purpose, since a failed initTestCase() would also keep the
        // tests from running that need no server.
        if (!PgServer::unavailableReason().isEmpty())
            return; // the tests that need the server skip
        QVERIFY2(server.start(), qPrintable(server.errorString()));
        QVERIFY2(server.createRole(QStringLiteral("velmora"), kPassword), qPrintable(server.errorString()));
        // A second role that can log in but has no right to the database made below; the row
        // "another role's database" depends on that.
        QVERIFY2(server.createRole(QStringLiteral("lobby"), QStringLiteral("lobby-pw")),
                 qPrintable(server.errorString()));
        QVERIFY2(server.createDatabase(QStringLiteral("velmora"), QStringLiteral("velmora")),
                 qPrintable(server.errorString()));
    }

    void init()
    {
        // Earlier tests store a URL and a delay. Without the removal, a new dialog would start
        // with them, and okStoresTheUrl() expects an empty field at first.
        QFile::remove(velmora::settingsFilePath());
        usePasswordFile(server.pgpassFile());
    }

    void cleanup()
    {
        // Whatever a test did to the server, the next one finds it serving.
        server.thaw();
        if (PgServer::unavailableReason().isEmpty() && !server.isRunning())
            QVERIFY2(server.start(), qPrintable(server.errorString()));
        usePasswordFile(server.pgpassFile());
    }

    void cleanupTestCase() { qunsetenv("PGPASSFILE"); }

    void answers_data()
    {
        QTest::addColumn<QString>("role");     // with database: the fixture's URL; else `url`
        QTest::addColumn<QString>("database"); //
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("passwordFile"); // "fixture", "missing" or "wrong"
        QTest::addColumn<QString>("answer");       // a pattern the whole answer matches

        // The version part accepts one number or several joined by dots, such as 16 or 14.9, so
        // the row does not depend on the installed server.
        QTest::newRow("good url") << "velmora"
                                  << "velmora"
                                  << ""
                                  << "fixture"
                                  << "Connected: PostgreSQL [0-9]+(\\.[0-9]+)*, database velmora as velmora";
        QTest::newRow("no such database") << "velmora"
                                          << "nosuch"
                                          << ""
                                          << "fixture"
                                          << ".*FATAL: database \"nosuch\" does not exist";
        QTest::newRow("another role's database") << "lobby"
                                                 << "velmora"
                                                 << ""
                                                 << "fixture"
                                                 << ".*FATAL: permission denied for database \"velmora\".*";
        // The expected answer speaks of the password, not of the role: the password file has no
        // entry for "ghost", so the attempt ends before the server could reject a login.
        QTest::newRow("no such role") << "ghost"
                                      << "velmora"
                                      << ""
                                      << "fixture"
                                      << ".*no password supplied";
        QTest::newRow("wrong password in the password file")
            << "velmora"
            << "velmora"
            << ""
            << "wrong"
            << ".*FATAL: password authentication failed for user \"velmora\".*";
        QTest::newRow("no password file") << "velmora"
                                          << "velmora"
                                          << ""
                                          << "missing"
                                          << ".*no password supplied";
        // Three blanks count as an empty field, which means the local file and no server.
        QTest::newRow("empty url") << ""
                                   << ""
                                   << "   "
                                   << "fixture"
                                   << "faces\\.db on this computer";
        QTest::newRow("password in the url")
            << ""
            << ""
            << "postgresql://velmora:" + kPassword + "@127.0.0.1/velmora"
            << "fixture"
            << "The database URL must not hold a password \\(user:password@\\).*~/\\.pgpass.*";
        // The same secret in the query part instead of before the @, which is a second place where
        // a PostgreSQL URL can carry it.
        QTest::newRow("password as an option")
            << ""
            << ""
            << "postgresql://velmora@127.0.0.1/velmora?password=" + kPassword << "fixture"
            << "The database URL must not hold a password.*";
        QTest::newRow("another scheme") << ""
                                        << ""
                                        << "mysql://velmora@127.0.0.1/velmora"
                                        << "fixture"
                                        << "The database URL scheme \"mysql\" is not supported.*";
    }

    void answers()
    {
        QFETCH(QString, role);
        QFETCH(QString, database);
        QFETCH(QString, url);
        QFETCH(QString, passwordFile);
        QFETCH(QString, answer);
        // An empty role marks the rows whose URL is used as written. Those run without a server,
        // and nothing in them is replaced.
        const bool needsServer = !role.isEmpty();
        if (needsServer)
            VELMORA_START_PGSERVER(server);
        // The five seconds keep a connection that hangs well below the 15 seconds testConnection()
        // waits, so it would end in an answer and not in silence.
        if (needsServer)
            url = server.url(role, database, QStringLiteral("connect_timeout=5"));

        if (passwordFile == QLatin1String("missing")) {
            usePasswordFile(server.folder() + QLatin1String("/no-such-pgpass"));
        } else if (passwordFile == QLatin1String("wrong")) {
            const QString path = server.folder() + QLatin1String("/wrong-pgpass");
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            // On Unix, libpq ignores a password file that the group or others can read. With wider
            // rights the row would get "no password supplied" instead of the failed login it
            // expects.
            QVERIFY(file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner));
            // The fields are host, port, database, user and password. The first three match
            // anything, so the line is found for this role whatever port the server has.
            file.write(QStringLiteral("*:*:*:%1:not-the-password\n").arg(role).toUtf8());
            // Flushes the line to disk; the connection attempt reads the file by its path.
            file.close();
            usePasswordFile(path);
        }

        SettingsDialog dialog(nullptr);
        dialog.resize(800, 600);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        // Read after the dialog is up, so the comparison below covers the connection test alone.
        const QByteArray before = fileBytes();
        const QString said = testConnection(dialog, url);
        QVERIFY2(!said.isEmpty(), "no answer");
        // The pattern must cover the whole answer, which is why many rows begin or end with ".*".
        // A dot does not match a line break here, so a stray newline in the answer fails the row
        // as well.
        QVERIFY2(QRegularExpression(QRegularExpression::anchoredPattern(answer)).match(said).hasMatch(),
                 qPrintable(said));
        QVERIFY2(!said.contains(kPassword), qPrintable(said));
        // Trying saves nothing.
        QCOMPARE(fileBytes(), before);

        // Takes a picture of one success and one long refusal only. The row name becomes part of
        // the file name with its blanks replaced: "good url" gives settings-database-good-url.png.
        if (QTest::currentDataTag() == QLatin1String("good url")
            || QTest::currentDataTag() == QLatin1String("wrong password in the password file")) {
            const QString shot =
                shots + "/settings-database-" + QString(QTest::currentDataTag()).replace(' ', '-') + ".png";
            QVERIFY(dialog.grab().save(shot));
            qInfo() << "the answer in the dialog:" << shot;
            // At the size the window opens it, with the answer in view.
            QCOMPARE(dialog.size(), QSize(800, 600));
        }
    }

    // A server that is gone refuses at once; one that no longer answers is given up after
    // the URL's connect_timeout. Either way the dialog paints on meanwhile.
    void deadServerKeepsTheDialogPainting_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QString>("answer");
        QTest::newRow("stopped server") << "stop"
                                        << "Connection refused";
        QTest::newRow("frozen server") << "freeze"
                                       << "timeout expired";
    }

    void deadServerKeepsTheDialogPainting()
    {
        QFETCH(QString, fault);
        QFETCH(QString, answer);
        VELMORA_START_PGSERVER(server);
        const int timeoutSeconds = 2;
        const QString url = server.url(QStringLiteral("velmora"), QStringLiteral("velmora"),
                                       QStringLiteral("connect_timeout=%1").arg(timeoutSeconds));

        SettingsDialog dialog(nullptr);
        dialog.resize(800, 600);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        auto *field = control<QLineEdit>(dialog, "lineEditDatabaseUrl");
        auto *button = control<QPushButton>(dialog, "pushButtonTestConnection");
        auto *label = control<QLabel>(dialog, "labelConnectionAnswer");
        field->setText(url);

        // The fault is set once the window is up and the URL filled in, but before the clock
        // starts, so the time it takes to stop or freeze the server is not counted.
        if (fault == QLatin1String("stop"))
            QVERIFY2(server.stop(), qPrintable(server.errorString()));
        else
            QVERIFY2(server.freeze(), qPrintable(server.errorString()));

        // Something to paint all the time, as a busy window would have.
        PaintCounter paints(label);
        // Asks for a repaint of the label every 20 ms. QWidget::update() has several overloads, so
        // the one without arguments has to be picked by hand.
        QTimer repaint;
        repaint.setInterval(20);
        connect(&repaint, &QTimer::timeout, label, qOverload<>(&QWidget::update));
        repaint.start();
        LatenessProbe probe;
        // Starts before the click, so that time spent inside the click handler itself counts as
        // lateness too.
        probe.start();
        QElapsedTimer clock;
        clock.start();
        QTest::mouseClick(button, Qt::LeftButton);
        // Checked straight after the click: the check has to be under way, and not finished within
        // the handler.
        QVERIFY(!button->isEnabled());
        // Compared only up to the colon, because the port that follows is the test server's own.
        QVERIFY2(label->text().startsWith(QLatin1String("Connecting to postgresql://velmora@127.0.0.1:")),
                 qPrintable(label->text()));
        const int paintsBefore = paints.count;
        // Runs the event loop while it waits, so the repaints, the probe and the check's answer
        // all get their turn.
        QTRY_VERIFY_WITH_TIMEOUT(button->isEnabled(), kAnswerMs);
        const qint64 waitedMs = clock.elapsed();
        probe.stop();
        repaint.stop();
        qInfo() << fault << "answered after" << waitedMs << "ms; the window was late by at most"
                << probe.longestLatenessMs() << "ms;" << paints.count - paintsBefore << "paints meanwhile";

        QVERIFY2(label->text().contains(answer), qPrintable(label->text()));
        // Allows 2 * 1000 + 3000 = 5000 ms: the URL's own limit plus three seconds for a slow
        // machine.
        QVERIFY2(waitedMs < timeoutSeconds * 1000 + 3000, qPrintable(QString::number(waitedMs)));
        QVERIFY2(probe.longestLatenessMs() <= kMaxLatenessMs, qPrintable(QString::number(probe.longestLatenessMs())));
        // Only the frozen server makes the dialog wait long enough to count paints. Two seconds at
        // 20 ms would give about 100, so asking for 20 leaves room for merged updates. A refused
        // connection may be over before the first repaint.
        if (fault == QLatin1String("freeze")) {
            // Two seconds of waiting, painted every 20 ms: far more than a frozen dialog's none.
            QVERIFY2(paints.count - paintsBefore >= 20, qPrintable(QString::number(paints.count - paintsBefore)));
            const QString shot = shots + "/settings-database-frozen-server.png";
            QVERIFY(dialog.grab().save(shot));
            qInfo() << "the answer in the dialog:" << shot;
        }
    }

    // Closing the dialog while its check waits on a silent server: the check ends on its
    // own later and reports to no one.
    void closedWhileChecking()
    {
        VELMORA_START_PGSERVER(server);
        const QString url =
            server.url(QStringLiteral("velmora"), QStringLiteral("velmora"), QStringLiteral("connect_timeout=2"));
        // On the heap, so that it can be destroyed in the middle of the check.
        auto *dialog = new SettingsDialog(nullptr);
        dialog->show();
        QVERIFY(QTest::qWaitForWindowExposed(dialog));
        control<QLineEdit>(*dialog, "lineEditDatabaseUrl")->setText(url);
        // Has to come before the click, or the server could answer before the dialog is gone.
        QVERIFY2(server.freeze(), qPrintable(server.errorString()));
        QTest::mouseClick(control<QPushButton>(*dialog, "pushButtonTestConnection"), Qt::LeftButton);
        // Gives the worker time to start connecting, yet stays far below the two seconds after
        // which it gives up, so the dialog is deleted while the check still waits.
        QTest::qWait(100);
        delete dialog;
        // False when a worker is still busy after the time limit, so a check that never ends fails
        // here. It also keeps the server from being thawed while the check is still connecting.
        QVERIFY(QThreadPool::globalInstance()->waitForDone(kAnswerMs));
        QTest::qWait(50); // the finished check's queued report, to no one
        QVERIFY2(server.thaw(), qPrintable(server.errorString()));
    }

    // OK stores the URL trimmed, the dialog shows it again, an emptied field stores
    // faces.db's empty text.
    void okStoresTheUrl()
    {
        const QString url = QStringLiteral("postgresql://velmora@db.example:5433/velmora?sslmode=require");
        {
            // The block destroys the dialog before the stored value is read, and the second block
            // builds a new one, so the URL it shows must come from the settings and not from a
            // leftover widget.
            SettingsDialog dialog(nullptr);
            QSignalSpy saved(&dialog, &SettingsDialog::settingsSaved);
            QCOMPARE(control<QLineEdit>(dialog, "lineEditDatabaseUrl")->text(), QString());
            QCOMPARE(control<QLineEdit>(dialog, "lineEditDatabaseUrl")->placeholderText(),
                     QString("empty: faces.db on this computer"));
            control<QLineEdit>(dialog, "lineEditDatabaseUrl")->setText("  " + url + "  ");
            pressOk(dialog);
            QCOMPARE(saved.count(), 1);
            QCOMPARE(dialog.result(), int(QDialog::Accepted));
        }
        // Equal to the URL without the blanks typed around it; port and query have to survive
        // unchanged.
        QCOMPARE(velmora::openSettings()->value("Database/url").toString(), url);
        {
            SettingsDialog dialog(nullptr);
            QCOMPARE(control<QLineEdit>(dialog, "lineEditDatabaseUrl")->text(), url);
            control<QLineEdit>(dialog, "lineEditDatabaseUrl")->clear();
            pressOk(dialog);
        }
        // value() gives an empty string for a missing key too, so only contains() shows that the
        // emptied field was stored and the key not removed.
        QVERIFY(velmora::openSettings()->contains("Database/url"));
        QCOMPARE(velmora::openSettings()->value("Database/url").toString(), QString());
    }

    // A URL the store would refuse is not stored, nor anything else of the dialog: OK shows
    // the reason and the dialog stays open to put it right.
    void okRefusesABadUrl_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("reason");
        QTest::newRow("password in the url") << "postgresql://velmora:" + kPassword + "@db.example/velmora"
                                             << "The database URL must not hold a password";
        QTest::newRow("password as an option") << "postgresql://velmora@db.example/velmora?password=" + kPassword
                                               << "The database URL must not hold a password";
        // The URL ends after the host, with no path to name a database.
        QTest::newRow("no database") << "postgresql://velmora@db.example"
                                     << "The database URL names no database";
    }

    void okRefusesABadUrl()
    {
        QFETCH(QString, url);
        QFETCH(QString, reason);
        {
            // Leaves a file with a known delay of 40, so the byte comparison after the refusal has
            // real content to compare.
            auto settings = velmora::openSettings();
            settings->setValue("Process/DelayMS", 40);
            settings->sync();
        }
        const QByteArray before = fileBytes();

        SettingsDialog dialog(nullptr);
        QSignalSpy saved(&dialog, &SettingsDialog::settingsSaved);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        control<QLineEdit>(dialog, "lineEditDatabaseUrl")->setText(url);
        // A valid change next to the bad URL. It must not be saved on its own: the delay stays 40
        // until the URL is put right, and only then becomes 25.
        control<QSpinBox>(dialog, "spinBoxDelayMs")->setValue(25);

        QString boxTitle;
        QString boxText;
        // Armed before OK is pressed, since a blocking message box would hold pressOk() until this
        // handler clicks it away. It copies the texts out first, as the box may be gone after the
        // click.
        onNextModal<QMessageBox>([&](QMessageBox *box) {
            boxTitle = box->windowTitle();
            boxText = box->text();
            box->button(QMessageBox::Ok)->click();
        });
        pressOk(dialog);
        // Waits with the event loop running, which also covers a box that opens without blocking
        // pressOk().
        QTRY_VERIFY(!boxTitle.isEmpty());
        QCOMPARE(boxTitle, QString("Invalid Database URL"));
        QVERIFY2(boxText.startsWith(reason), qPrintable(boxText));
        QVERIFY2(!boxText.contains(kPassword), qPrintable(boxText));
        // The reason stays beside the button after the box is closed, word for word the same.
        QCOMPARE(control<QLabel>(dialog, "labelConnectionAnswer")->text(), boxText);
        QVERIFY(dialog.isVisible());
        QCOMPARE(saved.count(), 0);
        QCOMPARE(fileBytes(), before);

        // Put right, it saves.
        control<QLineEdit>(dialog, "lineEditDatabaseUrl")->setText("postgresql://velmora@db.example/velmora");
        // Changing the field takes the old reason away at once, before OK is pressed again.
        QVERIFY(control<QLabel>(dialog, "labelConnectionAnswer")->text().isEmpty());
        pressOk(dialog);
        // The spy has watched since before the refusal, so a count of one belongs to this second
        // press alone.
        QCOMPARE(saved.count(), 1);
        QVERIFY(!dialog.isVisible());
        QCOMPARE(velmora::openSettings()->value("Database/url").toString(),
                 QString("postgresql://velmora@db.example/velmora"));
        QCOMPARE(velmora::openSettings()->value("Process/DelayMS").toInt(), 25);
    }
};

// The dialog and its message box need a full QApplication, not just a core one.
QTEST_MAIN(TestSettingsDatabase)
#include "tst_settingsdatabase.moc"
