#pragma once

#include <QString>

namespace velmora {

// Rows of the four tables a store copy carries.
struct StoreCounts
{
    qint64 faces = 0;
    qint64 embeddings = 0;
    qint64 visits = 0;
    qint64 detections = 0;
    bool operator==(const StoreCounts &other) const
    {
        return faces == other.faces && embeddings == other.embeddings && visits == other.visits
               && detections == other.detections;
    }
    bool isEmpty() const { return faces == 0 && embeddings == 0 && visits == 0 && detections == 0; }
    // "12 faces, 30 embeddings, 410 visits, 77 detections"
    QString text() const;
};

// Moves a face store between faces.db and a PostgreSQL server, either way: faces (with
// their image paths), embeddings, visits and detection rows, ids kept, in one transaction
// on the target, read from one snapshot of the source. The copy is then checked against
// that snapshot: the count of every table and every embedding byte for byte. The store
// heartbeat belongs to a running program and is not copied.
class StoreCopy
{
public:
    enum class Outcome {
        Agrees,    // copied (or compared) and the check agrees
        Disagrees, // the check found a difference; errorString() names it
        Refused,   // the arguments or the target do not allow a copy
        Failed,    // a store could not be opened, read or written
    };

    // `from` and `to` as the user gives them: a faces.db path or a postgresql:// URL
    // (never with a password: libpq's password file gives it).
    StoreCopy(const QString &from, const QString &to);
    ~StoreCopy();
    StoreCopy(const StoreCopy &) = delete;
    StoreCopy &operator=(const StoreCopy &) = delete;

    // Copies into an empty target (with `replace`, into one whose rows go first), then checks.
    Outcome copy(bool replace);
    // Only compares the two stores, as after a copy.
    Outcome check();

    StoreCounts counts() const { return m_counts; }
    // The line for the user: "Copied 12 faces, ...; checked: counts and embeddings agree".
    QString summary() const { return m_summary; }
    QString errorString() const { return m_error; }

private:
    Outcome open(bool forCopy);
    bool beginSnapshot();
    void endSnapshot();
    bool readCounts(const QString &connection, StoreCounts *counts);
    bool copyTable(const char *table);
    bool moveIdentitiesPastCopiedIds();
    Outcome compare();
    Outcome fail(Outcome outcome, const QString &why);

    QString m_fromText;
    QString m_toText;
    QString m_fromConnection;
    QString m_toConnection;
    bool m_snapshot = false;
    bool m_rolledBack = false;
    StoreCounts m_counts;
    QString m_summary;
    QString m_error;
};

} // namespace velmora
