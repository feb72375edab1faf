// The visit summary against a real faces.db: its figures per name match a count made
// here from the seeded visits, for the face log's filters, open visits and ties.

#include <QCoreApplication>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QtTest>

#include <algorithm>
#include <optional>

#include <time.h>

#include "faces/analysisdatabase.h"
#include "faces/visitsummary.h"
#include "testenv.h"
#include "storefixture.h"

using velmora::NameSummary;
using velmora::VisitFilter;
using velmora::VisitSummary;

namespace {

// Fixed-width fields from year down to second, so comparing two such texts as strings gives the
// same order as comparing the times. The filter bounds and expectedSummary() depend on that.
const QString kFormat = QStringLiteral("yyyy-MM-dd HH:mm:ss");
using Counts = std::array<int, 7>;

// One visit to be inserted. An empty exit becomes NULL in the table, meaning the person is still
// present, and counts holds one figure for each expression label in label order.
struct SeedVisit
{
    int face; // index into kFaceNames
    QString entrance;
    std::optional<QString> exit;
    Counts counts;
};

// Two faces share "Alice"; "alice" differs only in case; one face has no name.
const QList<QVariant> kFaceNames{QStringLiteral("Alice"),
                                 QStringLiteral("Alice"),
                                 QStringLiteral("alice"),
                                 QStringLiteral("Bob"),
                                 QStringLiteral("Carol"),
                                 QStringLiteral("O'Brien"),
                                 QVariant()};

// The first field picks the face, so entries 0 and 1 both end up under "Alice". The odd cases are
// chosen to catch a summary that trusts its times or breaks ties the wrong way.
const QList<SeedVisit> kVisits{
    {0, "2026-03-02 09:00:00", "2026-03-02 09:30:00", {0, 0, 0, 5, 2, 0, 0}},
    {1, "2026-03-03 10:00:00", "2026-03-03 10:00:45", {0, 0, 0, 1, 6, 0, 0}},
    {0, "2026-03-05 18:00:00", std::nullopt, {0, 0, 0, 0, 0, 0, 0}}, // still present
    {2, "2026-03-04 12:00:00", "2026-03-04 13:15:10", {1, 0, 0, 0, 0, 0, 0}},
    {3, "2026-03-01 08:00:00", "2026-03-01 08:10:00", {0, 0, 0, 0, 0, 4, 0}},
    {3, "2026-03-06 08:00:00", "2026-03-06 07:59:00", {0, 0, 0, 0, 0, 0, 2}}, // clock set back
    {3, "2026-03-12 08:00:00", std::nullopt, {0, 0, 0, 0, 0, 0, 0}},          // opened after "now"
    {4, "2026-03-02 14:00:00", "2026-03-02 14:20:00", {0, 0, 0, 3, 0, 0, 0}},
    {4, "2026-03-04 14:00:00", "2026-03-04 14:05:00", {0, 0, 0, 0, 0, 3, 0}}, // happy and sad tie
    {4, "2026-03-08 09:00:00", "2026-03-08 09:00:10", {0, 0, 0, 0, 0, 0, 0}},
    {5, "2026-03-03 07:00:00", "2026-03-03 07:01:00", {2, 0, 0, 0, 0, 0, 2}}, // angry and surprised tie
    {6, "2026-03-05 11:00:00", "2026-03-05 11:00:30", {0, 0, 1, 0, 0, 0, 0}},
};

// Passed to load() as the present moment, so open visits have a fixed length. It has to stay below
// kFormat, because globals in one source file are initialised from top to bottom.
const QDateTime kNow = QDateTime::fromString(QStringLiteral("2026-03-10 12:00:00"), kFormat);

// The tests call this before seeding and count on starting without earlier rows; with leftovers
// from the previous data row the visit counts would grow each time.
bool openDatabase(const QString &path)
{
    return velmora::test::openTestStore(path, QLatin1String(QSqlDatabase::defaultConnection), true);
}

int insertFace(const QVariant &name)
{
    return velmora::test::insertFace(QSqlDatabase::database(), name, QStringLiteral(""));
}

// Turns the fixture's row id into a success flag, a negative id meaning failure. Passing {} for
// counts gives seven zeros.
bool insertVisit(int faceId, const QString &entrance, const std::optional<QString> &exit, const Counts &counts)
{
    return velmora::test::insertVisit(QSqlDatabase::database(), faceId, entrance, exit ? QVariant(*exit) : QVariant(),
                                      QVector<int>(counts.begin(), counts.end()))
           >= 0;
}

// The label index with the most frames, the earliest label among equals; -1 for none.
int mostFrequent(const std::array<qint64, 7> &counts)
{
    const auto top = std::max_element(counts.begin(), counts.end()); // first of the largest
    return *top > 0 ? int(top - counts.begin()) : -1;
}

// The figures worked out from the seed list, grouped the way the face log groups names.
QList<NameSummary> expectedSummary(const QString &from, const std::optional<QString> &to, const QString &nameLike)
{
    QList<NameSummary> rows;
    for (const SeedVisit &visit : kVisits) {
        const QVariant name = kFaceNames.at(visit.face);
        // Only the entrance decides, and both bounds are included. A visit that began before the
        // lower bound is left out even if it lasted beyond it.
        if (visit.entrance < from || (to && visit.entrance > *to))
            continue;
        // Once a name is typed, a visit without a name can no longer match, just as NULL matches
        // no LIKE pattern in SQL.
        if (!nameLike.isEmpty() && (name.isNull() || !name.toString().contains(nameLike, Qt::CaseInsensitive)))
            continue;
        // The comparison is exact, so both faces called "Alice" share a row while "alice" gets its
        // own. Nullness is compared separately because Qt treats a null string and an empty one as
        // equal.
        auto row = std::find_if(rows.begin(), rows.end(), [&](const NameSummary &r) {
            return r.name.isNull() == name.isNull() && r.name == name.toString();
        });
        if (row == rows.end()) {
            NameSummary fresh;
            fresh.name = name.isNull() ? QString() : name.toString();
            fresh.firstVisit = fresh.lastVisit = visit.entrance;
            rows.append(fresh);
            // Appending may move the list's storage and invalidate the old iterator, so it is
            // taken again from the end.
            row = rows.end() - 1;
        }
        ++row->visits;
        const QDateTime entrance = QDateTime::fromString(visit.entrance, kFormat);
        // An open visit is counted up to kNow.
        const QDateTime exit = visit.exit ? QDateTime::fromString(*visit.exit, kFormat) : kNow;
        row->openVisits += visit.exit ? 0 : 1;
        // Bob's visit with the clock set back would give -60 seconds, and the one opened after
        // kNow a negative figure as well. Each counts as 0, so neither eats into his other visit.
        row->totalSeconds += std::max<qint64>(0, entrance.secsTo(exit));
        row->firstVisit = std::min(row->firstVisit, visit.entrance);
        row->lastVisit = std::max(row->lastVisit, visit.entrance);
        for (int i = 0; i < 7; ++i)
            row->expressionCounts[i] += visit.counts[i];
    }
    // Binary name order, the visits without a name first.
    std::sort(rows.begin(), rows.end(), [](const NameSummary &a, const NameSummary &b) {
        // Matches SQLite, which sorts NULL before any text.
        if (a.name.isNull() != b.name.isNull())
            return a.name.isNull();
        // QString compares by character code, so capitals come before small letters and "O'Brien"
        // stands ahead of "alice".
        return a.name < b.name;
    });
    return rows;
}

} // namespace

// Seeds a store, runs VisitSummary::load() on it and compares each row with expectedSummary(),
// which computes the same figures in C++ straight from kVisits. Names and a few totals are also
// written out by hand, so an error shared by the query and that calculation would still show. The
// other tests cover the tie rule alone, daylight-saving changes and a load that fails.
class TestVisitSummary : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void figuresMatchTheVisits_data();
    void figuresMatchTheVisits();
    void mostFrequentExpression_data();
    void mostFrequentExpression();
    void timeAcrossClockChanges_data();
    void timeAcrossClockChanges();
    void failedQueryLeavesNoRows();

private:
    // One file, opened afresh by each test that needs a store.
    QString dbPath;
};

void TestVisitSummary::initTestCase()
{
    velmora::test::resetTestHome();
    dbPath = velmora::test::makeScratchDir(QStringLiteral("db")) + QStringLiteral("/faces.db");
    // With an invalid date secsTo() returns 0, and open visits would add no time on either side of
    // the comparison.
    QVERIFY(kNow.isValid());
}

void TestVisitSummary::figuresMatchTheVisits_data()
{
    QTest::addColumn<QString>("from");
    QTest::addColumn<QString>("to"); // empty: lower bound only, as on a reload
    QTest::addColumn<QString>("typed");
    // The expected names in display order, written by hand. An empty entry stands for the visits
    // without a name.
    QTest::addColumn<QStringList>("names");

    QTest::newRow("lower bound only: every visit")
        << "2026-02-01 00:00:00"
        << ""
        << "" << QStringList{"", "Alice", "Bob", "Carol", "O'Brien", "alice"};
    // O'Brien's only visit was on 3 March, so the name disappears; Alice stays through the visit
    // opened on 5 March.
    QTest::newRow("lower bound cuts early visits") << "2026-03-04 00:00:00"
                                                   << ""
                                                   << "" << QStringList{"", "Alice", "Bob", "Carol", "alice"};
    // Bob loses his visits of 6 and 12 March and Carol hers of 8 March. The names are all still
    // there, so only the figures show the cut.
    QTest::newRow("range cuts later visits") << "2026-03-01 00:00:00"
                                             << "2026-03-05 23:59:59"
                                             << "" << QStringList{"", "Alice", "Bob", "Carol", "O'Brien", "alice"};
    // The lower bound is exactly the entrance of "alice" and the upper one exactly Bob's of 6
    // March. Both have no other visit in the range, so each would vanish if its bound were
    // exclusive.
    QTest::newRow("range bounds are inclusive") << "2026-03-04 12:00:00"
                                                << "2026-03-06 08:00:00"
                                                << "" << QStringList{"", "Alice", "Bob", "Carol", "alice"};
    // The typed text matches without regard to case, but grouping does not ignore case, so two
    // rows come back.
    QTest::newRow("name in any case, exact spellings kept apart") << "2026-02-01 00:00:00"
                                                                  << "2026-03-31 00:00:00"
                                                                  << "ali" << QStringList{"Alice", "alice"};
    // An apostrophe ends a string literal in SQL, so this row fails if the pattern is pasted
    // unescaped into the query text.
    QTest::newRow("name with a quote") << "2026-02-01 00:00:00"
                                       << "2026-03-31 00:00:00"
                                       << "O'B" << QStringList{"O'Brien"};
    // Both conditions apply together: Carol's visit of 2 March is cut by the date, those of 4 and
    // 8 March remain.
    QTest::newRow("name and dates") << "2026-03-04 00:00:00"
                                    << "2026-03-09 00:00:00"
                                    << "car" << QStringList{"Carol"};
    QTest::newRow("nothing matches") << "2026-02-01 00:00:00"
                                     << "2026-03-31 00:00:00"
                                     << "zzz" << QStringList{};
}

void TestVisitSummary::figuresMatchTheVisits()
{
    QFETCH(QString, from);
    QFETCH(QString, to);
    QFETCH(QString, typed);
    QFETCH(QStringList, names);

    QVERIFY(openDatabase(dbPath));
    // Maps the index used in kVisits to the id the database gave that face, so the order of
    // kFaceNames must be kept here.
    QList<int> faceIds;
    for (const QVariant &name : kFaceNames)
        faceIds << insertFace(name);
    for (const SeedVisit &visit : kVisits)
        QVERIFY(insertVisit(faceIds.at(visit.face), visit.entrance, visit.exit, visit.counts));

    // Bounds and patterns that are empty in the data stay unset in the filter. An unset pattern is
    // what lets visits without a name through.
    VisitFilter filter;
    filter.from = from;
    if (!to.isEmpty())
        filter.to = to;
    // The percent signs make the LIKE pattern match the typed text anywhere in the name.
    if (!typed.isEmpty())
        filter.namePattern = QStringLiteral("%") + typed + QStringLiteral("%");

    VisitSummary summary;
    QVERIFY2(summary.load(filter, kNow), qPrintable(summary.lastError()));
    const QList<NameSummary> expected = expectedSummary(from, to.isEmpty() ? std::nullopt : std::optional(to), typed);

    QStringList shownNames;
    for (const NameSummary &row : summary.rows())
        shownNames << row.name;
    // Checked against the handwritten list first, before the computed rows are used at all.
    QCOMPARE(shownNames, names);
    // The loop indexes both lists by the same position, so their sizes have to agree beforehand.
    QCOMPARE(summary.rows().size(), expected.size());
    for (int i = 0; i < expected.size(); ++i) {
        const NameSummary &got = summary.rows().at(i);
        const NameSummary &want = expected.at(i);
        const QByteArray who = want.name.isNull() ? QByteArray("<no name>") : want.name.toUtf8();
        // QCOMPARE on the names would accept an empty string in place of a null one, so this tells
        // a missing name from an empty name.
        QVERIFY2(got.name.isNull() == want.name.isNull(), who.constData());
        QCOMPARE(got.name, want.name);
        QCOMPARE(got.visits, want.visits);
        QCOMPARE(got.openVisits, want.openVisits);
        QCOMPARE(got.totalSeconds, want.totalSeconds);
        QCOMPARE(got.firstVisit, want.firstVisit);
        QCOMPARE(got.lastVisit, want.lastVisit);
        QCOMPARE(got.expressionCounts, want.expressionCounts);
        QCOMPARE(got.topExpression(), mostFrequent(want.expressionCounts));
    }

    // A few figures written out, so a slip in the count above cannot hide one below.
    if (QTest::currentDataTag() == QLatin1String("lower bound only: every visit")) {
        // Rows follow the name order: 0 has no name, then Alice, Bob, Carol, O'Brien and alice.
        const NameSummary &alice = summary.rows().at(1);
        QCOMPARE(alice.visits, 3); // two faces of that name
        QCOMPARE(alice.openVisits, 1);
        // Half an hour, then 45 seconds, then the open visit from 5 March 18:00 to 10 March 12:00,
        // which is 4 days and 18 hours.
        QCOMPARE(alice.totalSeconds, qint64(1800 + 45 + (4 * 24 + 18) * 3600)); // open one up to now
        // Neutral is 2 + 6 = 8 over the two faces, happy 5 + 1 = 6.
        QCOMPARE(alice.topExpression(), 4);                                     // neutral 8 over happy 6
        const NameSummary &bob = summary.rows().at(2);
        // The 600 seconds are his ten minutes on 1 March.
        QCOMPARE(bob.totalSeconds, qint64(600));           // backwards exit and a later entrance add nothing
        QCOMPARE(summary.rows().at(3).topExpression(), 3); // Carol: happy and sad tie at 3, happy first
        QCOMPARE(summary.rows().at(4).topExpression(), 0); // O'Brien: angry and surprised tie
        QCOMPARE(summary.rows().at(3).lastVisit, QStringLiteral("2026-03-08 09:00:00"));
    }
}

void TestVisitSummary::mostFrequentExpression_data()
{
    QTest::addColumn<QList<qint64>>("counts");
    QTest::addColumn<int>("top");
    QTest::newRow("one clear winner") << QList<qint64>{0, 0, 0, 1, 9, 2, 0} << 4;
    QTest::newRow("happy and sad tie: happy, the earlier label") << QList<qint64>{0, 0, 0, 3, 0, 3, 0} << 3;
    QTest::newRow("first and last tie") << QList<qint64>{5, 0, 0, 0, 0, 0, 5} << 0;
    QTest::newRow("all equal") << QList<qint64>{2, 2, 2, 2, 2, 2, 2} << 0;
    QTest::newRow("only the last") << QList<qint64>{0, 0, 0, 0, 0, 0, 1} << 6;
    QTest::newRow("nothing counted") << QList<qint64>{0, 0, 0, 0, 0, 0, 0} << -1;
}

void TestVisitSummary::mostFrequentExpression()
{
    QFETCH(QList<qint64>, counts);
    QFETCH(int, top);
    NameSummary row;
    // Copies without a bounds check, so each data row must give exactly seven counts, the size of
    // the array.
    std::copy(counts.begin(), counts.end(), row.expressionCounts.begin());
    QCOMPARE(row.topExpression(), top);
}

// Visit times are local wall-clock texts; the time present is the real time between them.
void TestVisitSummary::timeAcrossClockChanges_data()
{
    QTest::addColumn<QString>("entrance");
    QTest::addColumn<QString>("exit");
    QTest::addColumn<qint64>("seconds");
    // At 02:00 the clock jumps to 03:00. 01:30 is 00:30 UTC and 03:30 is 01:30 UTC, so subtracting
    // the texts would give an hour too much.
    QTest::newRow("spring forward: 01:30 to 03:30 is one hour") << "2026-03-29 01:30:00"
                                                                << "2026-03-29 03:30:00" << qint64(3600);
    // 01:30 is still summer time, 23:30 UTC the day before, and 03:30 is winter time, 02:30 UTC.
    // The hour from 02:00 to 03:00 passes twice.
    QTest::newRow("autumn back: 01:30 to 03:30 is three hours") << "2026-10-25 01:30:00"
                                                                << "2026-10-25 03:30:00" << qint64(3 * 3600);
    // No clock change here: 30 seconds before midnight and 15 after it.
    QTest::newRow("over midnight") << "2026-06-01 23:59:30"
                                   << "2026-06-02 00:00:15" << qint64(45);
}

void TestVisitSummary::timeAcrossClockChanges()
{
    QFETCH(QString, entrance);
    QFETCH(QString, exit);
    QFETCH(qint64, seconds);
    // Qt's own count agrees, so the zone really has the change.
    QCOMPARE(QDateTime::fromString(entrance, kFormat).secsTo(QDateTime::fromString(exit, kFormat)), seconds);

    QVERIFY(openDatabase(dbPath));
    QVERIFY(insertVisit(insertFace(QStringLiteral("Night Guard")), entrance, exit, {}));
    VisitSummary summary;
    VisitFilter filter;
    filter.from = QStringLiteral("2026-01-01 00:00:00");
    // Some of these visits lie after kNow. That has no effect, because a closed visit is measured
    // to its own exit.
    QVERIFY(summary.load(filter, kNow));
    QCOMPARE(summary.rows().size(), 1);
    QCOMPARE(summary.rows().first().totalSeconds, seconds);
}

void TestVisitSummary::failedQueryLeavesNoRows()
{
    QVERIFY(openDatabase(dbPath));
    QVERIFY(insertVisit(insertFace(QStringLiteral("Alice")), "2026-03-02 09:00:00", std::nullopt, {}));
    VisitSummary summary;
    VisitFilter filter;
    filter.from = QStringLiteral("2026-01-01 00:00:00");
    // A successful load comes first, so there is a row that the failing one has to clear.
    QVERIFY(summary.load(filter, kNow));
    QCOMPARE(summary.rows().size(), 1);

    QSqlQuery drop(QSqlDatabase::database());
    // Without its table the query cannot run, which makes load() fail on a connection that is
    // otherwise working.
    QVERIFY(drop.exec(QStringLiteral("DROP TABLE logs")));
    QVERIFY(!summary.load(filter, kNow));
    // Old rows must not remain, or a caller would show figures from the earlier load as if they
    // were current.
    QVERIFY(summary.rows().isEmpty());
    QVERIFY(!summary.lastError().isEmpty());
}

// Written out instead of using a QTest main macro, because the time zone has to be set before the
// application object exists and the tests run.
int main(int argc, char **argv)
{
    // Central European time with its daylight-saving changes on the last Sundays of
    // March and October, whatever the machine's zone.
    qputenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3");
    // Makes the C library read the changed TZ value, on which later conversions of local time
    // depend.
    tzset();
    QCoreApplication app(argc, argv);
    TestVisitSummary test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "tst_visitsummary.moc"
