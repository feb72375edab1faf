// Serves one file over HTTP on 127.0.0.1 for the stream-opening tests, with byte
// ranges so FFmpeg can seek in it, or the files of a folder by name (404 for others).
// Prints "READY <port>" once it listens, then one line per request: "GET /path from N".
//
//   velmora-test-httpserver (--file PATH | --dir DIR) [--port N] [--content-type TYPE]
//                           [--cut-after BYTES] [--refuse NAME]... [--endless NAME]...
//
// --cut-after drops the connection after that many body bytes, once per path, as a
// download that breaks off. --refuse answers 403 with a short text for that name, as a
// model hub that does not serve it; --endless sends that name as a body that never ends.
// A request that carries a bearer token is printed with " token=TOKEN" after its request line.
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QHostAddress>
#include <QRegularExpression>
#include <QSet>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <cstdio>

namespace {
// The bytes the current answer is cut from. With --file they are loaded once at startup; with
// --dir each request that finds its file replaces them. Sharing one buffer works because answer()
// runs to its end on the single event loop thread.
QByteArray fileData;
QByteArray contentType;
QString servedDir;
// Negative means no cut; 0 is a real limit that sends the head and no body.
qint64 cutAfterBytes = -1;
// Keyed by the path as requested, query included, so "/a" and "/a?x=1" are each cut once.
QSet<QByteArray> cutPaths;
QStringList refusedNames;
QStringList endlessNames;
const QByteArray kRefusal = "Access to this model is not allowed here";

// Sends one response for a complete request head. The order of checks decides overlaps: refusal
// comes before endless, and both come before the folder lookup and the method check, so a refused
// name gets 403 whatever the method and even in --file mode.
void answer(QTcpSocket *socket, const QByteArray &request)
{
    const QList<QByteArray> lines = request.split('\n');
    const QByteArray requestLine = lines.value(0).trimmed();
    // value() yields an empty array when the request line has no second word, where indexing would
    // go out of range.
    const QByteArray path = requestLine.split(' ').value(1);
    QByteArray token;
    for (const QByteArray &line : lines) {
        // Header names are case-insensitive, so a lower-cased copy is compared while the token is
        // taken from the original line and keeps its case. sizeof counts the closing zero, hence
        // the - 1. trimmed() drops the carriage return left by splitting on '\n'.
        if (line.toLower().startsWith("authorization: bearer "))
            token = line.mid(int(sizeof("authorization: bearer ")) - 1).trimmed();
    }
    const QByteArray printed = token.isEmpty() ? requestLine : requestLine + " token=" + token;
    // "/models/my%20net.bin" gives "my net.bin". Without a slash lastIndexOf() is -1, so mid(0)
    // keeps the whole path.
    const QString lastName = QString::fromUtf8(QByteArray::fromPercentEncoding(path.mid(path.lastIndexOf('/') + 1)));
    if (refusedNames.contains(lastName)) {
        std::printf("%s 403\n", printed.constData());
        // Output to a pipe is buffered in blocks; without the flush a test waiting for this line
        // might not see it in time.
        std::fflush(stdout);
        socket->write("HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain\r\nContent-Length: "
                      + QByteArray::number(kRefusal.size()) + "\r\nConnection: close\r\n\r\n" + kRefusal);
        // Closes only once the queued bytes have been written, so the client still receives the
        // text.
        socket->disconnectFromHost();
        return;
    }
    if (endlessNames.contains(lastName)) {
        std::printf("%s endless\n", printed.constData());
        std::fflush(stdout);
        // There is no Content-Length, so only the closing of the connection could mark the end of
        // the body.
        socket->write("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nConnection: close\r\n\r\n");
        // Chunks of zeros for as long as the client reads them.
        auto *timer = new QTimer(socket);
        // The timer is a child of the socket and goes away with it, which ends the writes once the
        // client has left.
        QObject::connect(timer, &QTimer::timeout, socket, [socket] {
            // Adds 256 KiB only while less than 1 MiB is queued, so a slow client makes the queue
            // grow to no more than 1.25 MiB.
            if (socket->bytesToWrite() < (1 << 20))
                socket->write(QByteArray(1 << 18, '\0'));
        });
        timer->start(1);
        return;
    }
    if (!servedDir.isEmpty()) {
        // Only plain names inside the folder, never a way out of it.
        const QString name = QString::fromUtf8(QByteArray::fromPercentEncoding(path.mid(path.lastIndexOf('/') + 1)));
        QFile file(QDir(servedDir).filePath(name));
        // The tests short-circuit, so the file is opened last and is readable once this block is
        // passed. A path ending in '/' gives an empty name and also ends in 404.
        if (name.isEmpty() || name.startsWith(QLatin1Char('.')) || !QFileInfo(file).isFile()
            || !file.open(QIODevice::ReadOnly)) {
            std::printf("%s 404\n", requestLine.constData());
            std::fflush(stdout);
            socket->write("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            socket->disconnectFromHost();
            return;
        }
        fileData = file.readAll();
    }
    qint64 first = 0;
    // Inclusive, as in the Range header: 999 for 1000 bytes. An empty file gives -1, which makes
    // the length below 0.
    qint64 last = fileData.size() - 1;
    bool ranged = false;
    static const QRegularExpression rangeRe(QStringLiteral("^range:\\s*bytes=(\\d*)-(\\d*)"),
                                            QRegularExpression::CaseInsensitiveOption);
    for (const QByteArray &line : lines) {
        const auto match = rangeRe.match(QString::fromLatin1(line.trimmed()));
        if (match.hasMatch()) {
            ranged = true;
            if (!match.captured(1).isEmpty())
                first = match.captured(1).toLongLong();
            // Clamped to the end of the file: "bytes=100-199" on 150 bytes gives last = 149 and a
            // body of 50 bytes.
            if (!match.captured(2).isEmpty())
                last = qMin(last, match.captured(2).toLongLong());
        }
    }
    QByteArray head;
    QByteArray body;
    // Anything but GET and HEAD ends here, before the range is judged. A range starting at or past
    // the end gets 416 with the real size, so the client can correct itself.
    if (!requestLine.startsWith("GET ") && !requestLine.startsWith("HEAD ")) {
        head = "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n";
    } else if (ranged && first >= fileData.size()) {
        head = "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Length: 0\r\nContent-Range: bytes */"
               + QByteArray::number(fileData.size()) + "\r\n";
    } else {
        body = fileData.mid(first, last - first + 1);
        head = ranged ? QByteArray("HTTP/1.1 206 Partial Content\r\n") : QByteArray("HTTP/1.1 200 OK\r\n");
        head += "Content-Type: " + contentType
                + "\r\nAccept-Ranges: bytes\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n";
        if (ranged)
            head += "Content-Range: bytes " + QByteArray::number(first) + '-' + QByteArray::number(last) + '/'
                    + QByteArray::number(fileData.size()) + "\r\n";
        // Cleared only after Content-Length was taken from it, so HEAD reports the size that GET
        // would send.
        if (requestLine.startsWith("HEAD "))
            body.clear();
    }
    head += "Connection: close\r\n\r\n";
    // Also printed for 405 and 416; N is 0 without a range, so a test can see where a client
    // resumed.
    std::printf("%s from %lld\n", printed.constData(), first);
    std::fflush(stdout);
    // The body must be longer than the limit; one of exactly that length goes out whole. Answers
    // with an empty body, such as HEAD or 416, do not use up the path's single cut. With a limit
    // of 1000 and a 5000-byte body, the head promises 5000 and 1000 follow; the next request for
    // that path is answered in full.
    if (cutAfterBytes >= 0 && body.size() > cutAfterBytes && !cutPaths.contains(path)) {
        cutPaths.insert(path);
        // Closing before Content-Length is reached is what the client sees as a break.
        socket->write(head + body.left(cutAfterBytes));
        socket->disconnectFromHost();
        return;
    }
    socket->write(head + body);
    socket->disconnectFromHost();
}
} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addOption({QStringLiteral("port"), QStringLiteral("TCP port on 127.0.0.1 (0: any)"), QStringLiteral("N"),
                      QStringLiteral("0")});
    parser.addOption({QStringLiteral("file"), QStringLiteral("File to serve"), QStringLiteral("PATH")});
    parser.addOption(
        {QStringLiteral("dir"), QStringLiteral("Folder whose files to serve by name"), QStringLiteral("DIR")});
    parser.addOption({QStringLiteral("cut-after"), QStringLiteral("Drop each path's first answer after BYTES"),
                      QStringLiteral("BYTES")});
    parser.addOption({QStringLiteral("refuse"), QStringLiteral("Answer 403 for NAME"), QStringLiteral("NAME")});
    parser.addOption(
        {QStringLiteral("endless"), QStringLiteral("Send NAME as a body without end"), QStringLiteral("NAME")});
    parser.addOption({QStringLiteral("content-type"), QStringLiteral("Content type"), QStringLiteral("TYPE"),
                      QStringLiteral("video/x-msvideo")});
    // Exits by itself on an unknown option, so the code below sees only options declared above.
    parser.process(app);

    if (parser.isSet(QStringLiteral("cut-after")))
        cutAfterBytes = parser.value(QStringLiteral("cut-after")).toLongLong();
    // --dir wins when both are given. With neither, the file name is empty, opening it fails and
    // the program returns 2.
    if (parser.isSet(QStringLiteral("dir"))) {
        servedDir = parser.value(QStringLiteral("dir"));
        if (!QFileInfo(servedDir).isDir()) {
            std::fprintf(stderr, "httptestserver: no folder %s\n", qPrintable(servedDir));
            return 2;
        }
    } else {
        QFile file(parser.value(QStringLiteral("file")));
        if (!file.open(QIODevice::ReadOnly)) {
            std::fprintf(stderr, "httptestserver: cannot read %s\n", qPrintable(file.fileName()));
            return 2;
        }
        fileData = file.readAll();
    }
    contentType = parser.value(QStringLiteral("content-type")).toLatin1();
    // values() collects each repeat of the option, where value() would give only the last.
    refusedNames = parser.values(QStringLiteral("refuse"));
    endlessNames = parser.values(QStringLiteral("endless"));

    QTcpServer server;
    // Request bytes gathered per connection, since TCP may deliver one head in several pieces.
    QHash<QTcpSocket *, QByteArray> pending;
    QObject::connect(&server, &QTcpServer::newConnection, &server, [&server, &pending] {
        // One signal can stand for several waiting connections, so the queue is drained until it
        // returns null.
        while (QTcpSocket *socket = server.nextPendingConnection()) {
            QObject::connect(socket, &QTcpSocket::disconnected, socket, [socket, &pending] {
                pending.remove(socket);
                // Deferred because the socket is still emitting this signal; deleting it here
                // would destroy the sender mid-call.
                socket->deleteLater();
            });
            QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket, &pending] {
                QByteArray &request = pending[socket];
                request += socket->readAll();
                // The blank line ends the head. A request body is not waited for.
                if (request.contains("\r\n\r\n")) {
                    answer(socket, request);
                    request.clear();
                }
            });
        }
    });
    // Port 0 lets the system choose a free port. Failure here returns 1, unlike the 2 used for an
    // unusable file or folder.
    if (!server.listen(QHostAddress::LocalHost, parser.value(QStringLiteral("port")).toUShort())) {
        std::fprintf(stderr, "httptestserver: %s\n", qPrintable(server.errorString()));
        return 1;
    }
    // Reports the port really bound, and only after listening has begun, so a test that waits for
    // this line can connect at once.
    std::printf("READY %d\n", server.serverPort());
    std::fflush(stdout);
    return app.exec();
}
