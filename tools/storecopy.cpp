// velmora-store-copy: moves the face store between faces.db and a PostgreSQL server.
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QTextStream>

#include "faces/storecopy.h"

using velmora::StoreCopy;

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("velmora-store-copy"));
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Copies the face store (faces, embeddings, visits, detections, ids kept) from FROM to TO and checks the "
        "copy. Each is a faces.db path or a postgresql://[user@]host[:port]/database URL; the server's password "
        "comes from ~/.pgpass (or the file PGPASSFILE names), never from the URL."));
    parser.addHelpOption();
    parser.addPositionalArgument(QStringLiteral("FROM"), QStringLiteral("The store to copy."));
    parser.addPositionalArgument(QStringLiteral("TO"), QStringLiteral("The store to copy into; it must be empty."));
    const QCommandLineOption replace(QStringLiteral("replace"),
                                     QStringLiteral("Delete the target's rows first when it is not empty."));
    const QCommandLineOption check(QStringLiteral("check"),
                                   QStringLiteral("Copy nothing; only compare TO with FROM as after a copy."));
    parser.addOption(replace);
    parser.addOption(check);
    // Handles --help and unknown options itself by ending the program, so the code below sees only
    // options that were declared.
    parser.process(app);

    QTextStream out(stdout);
    QTextStream err(stderr);
    const QStringList stores = parser.positionalArguments();
    // The two options contradict each other, since --check copies nothing and --replace deletes
    // rows. This is settled before a StoreCopy is built.
    if (stores.size() != 2 || (parser.isSet(check) && parser.isSet(replace))) {
        err << "velmora-store-copy: give FROM and TO (and --replace or --check, not both); see --help\n";
        return 2;
    }
    StoreCopy copy(stores.at(0), stores.at(1));
    // Without --check this copies, and the flag passed on says whether rows already in the target
    // may be deleted.
    const StoreCopy::Outcome outcome = parser.isSet(check) ? copy.check() : copy.copy(parser.isSet(replace));
    // The exit status tells scripts the result: 0 when the stores agree, 1 when they differ or the
    // run failed, 2 when it was refused, the same as for wrong usage. The summary goes to stdout
    // and errors go to stderr.
    switch (outcome) {
    case StoreCopy::Outcome::Agrees:
        out << copy.summary() << "\n";
        return 0;
    case StoreCopy::Outcome::Disagrees:
        out << copy.summary() << "\n";
        return 1;
    case StoreCopy::Outcome::Refused:
        err << "velmora-store-copy: " << copy.errorString() << "\n";
        return 2;
    case StoreCopy::Outcome::Failed:
        // Leaves the switch for the shared ending below, which prints the error and returns 1.
        break;
    }
    err << "velmora-store-copy: " << copy.errorString() << "\n";
    return 1;
}
