// The status line's topics in the order a user reads them.
#include <QtTest>

#include "app/statusline.h"

class TestStatusLine : public QObject
{
    Q_OBJECT

private slots:
    void undoComesFirst()
    {
        StatusLine line;
        line.set(StatusLine::Topic::Analysis, QStringLiteral("Face analysis is off"));
        line.set(StatusLine::Topic::Source, QStringLiteral("Playing"));
        line.set(StatusLine::Topic::Undo, QStringLiteral("Face deleted"));
        // An offer that lasts seconds is not pushed past the line's end by a long notice.
        QCOMPARE(line.text(), QStringLiteral("Face deleted · Playing · Face analysis is off"));
        line.clear(StatusLine::Topic::Undo);
        QCOMPARE(line.text(), QStringLiteral("Playing · Face analysis is off"));
    }
};

QTEST_GUILESS_MAIN(TestStatusLine)
#include "tst_statusline.moc"
