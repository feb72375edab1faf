/*
 * Turns the text of a database URL into checked connection values and hands them to a Qt SQL
 * connection. The parser works from left to right: scheme, a search for a password, user, host,
 * port, database name, then options. Each part is split off while still percent-encoded and
 * decoded afterwards, so an encoded separator cannot move a boundary. The first bad part ends
 * parsing with a separate invalid object that carries only a message and a showable fragment, and
 * the half-filled result is dropped. The later steps depend on the kind set here: only a
 * PostgreSQL value fills a connection or yields driver options.
 */
#include "faces/storeurl.h"

#include <QRegularExpression>
#include <QSqlDatabase>
#include <QStringDecoder>
#include <QUrl>

#include <utility>

namespace velmora {

namespace {

const QString kShape = QStringLiteral("postgresql://[user@]host[:port]/database");

// Matched exactly and in lower case by parse(), which also joins the list into its refusal text,
// so a new entry changes both.
const QStringList &sslModes()
{
    static const QStringList modes{"disable", "allow", "prefer", "require", "verify-ca", "verify-full"};
    return modes;
}

const QStringList &sessionAttrs()
{
    static const QStringList attrs{"any", "read-write", "read-only", "primary", "standby", "prefer-standby"};
    return attrs;
}

// Meant for decoded text: a line break written as %0A is harmless-looking ASCII until it has been
// decoded.
bool hasControl(const QString &text)
{
    for (const QChar ch : text) {
        if (ch.category() == QChar::Other_Control)
            return true;
    }
    return false;
}

// The value 0 to 15, or -1 for anything that is not a hex digit; 'b' gives 'b' - 'a' + 10 = 11.
int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Strict: a '%' must be followed by two hex digits and the bytes must be UTF-8.
bool percentDecode(const QString &raw, QString *decoded)
{
    // Decoding runs over UTF-8 bytes, so a letter typed directly and one written as escapes end up
    // as the same bytes.
    const QByteArray bytes = raw.toUtf8();
    QByteArray out;
    out.reserve(bytes.size());
    for (int i = 0; i < bytes.size(); ++i) {
        const char c = bytes.at(i);
        if (c != '%') {
            out.append(c);
            continue;
        }
        // Both digits must exist: in "%4" i is 0 and the size 2, so 0 + 2 >= 2 refuses it, while
        // "%40" has size 3 and passes.
        if (i + 2 >= bytes.size())
            return false;
        const int high = hexDigit(bytes.at(i + 1));
        const int low = hexDigit(bytes.at(i + 2));
        if (high < 0 || low < 0)
            return false;
        // "%2F" gives 2 * 16 + 15 = 47, the '/' character.
        const int value = high * 16 + low;
        out.append(char(value));
        // Steps over the two digits; the loop's own increment steps over the '%'.
        i += 2;
    }
    // Stateless makes a sequence cut off at the end an error instead of something held for a next
    // call: "%C3" alone is refused, "%C3%A9" is one letter. The error can be asked for only after
    // the conversion above it has run, and `decoded` is written only when there was none.
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = utf8(out);
    if (utf8.hasError())
        return false;
    *decoded = text;
    return true;
}

// Letters, digits and "-._~" stay as they are, as do the characters in `keep`. The result is plain
// ASCII, so reading it as Latin-1 loses nothing.
QString encoded(const QString &text, const QByteArray &keep = QByteArray())
{
    return QString::fromLatin1(QUrl::toPercentEncoding(text, keep));
}

// Bare values libpq reads as they are; anything else goes in quotes.
bool isBareValue(const QString &value)
{
    // The '+' asks for at least one character, so an empty value counts as not bare and would be
    // written as ''.
    static const QRegularExpression bare(QStringLiteral("^[A-Za-z0-9._/:+@~-]+$"));
    return bare.match(value).hasMatch();
}

QString libpqValue(const QString &value)
{
    if (isBareValue(value))
        return value;
    QString quoted = value;
    // Backslashes must be doubled before quotes are escaped; the other way round, the backslash
    // put before a quote would be doubled too and the quote would end the value early. C:\my certs
    // becomes 'C:\\my certs'.
    quoted.replace(QLatin1Char('\\'), QLatin1String("\\\\"));
    quoted.replace(QLatin1Char('\''), QLatin1String("\\'"));
    return QLatin1Char('\'') + quoted + QLatin1Char('\'');
}

// Shared by the two places a password can turn up, before the '@' and as an option. The text is
// fixed, so nothing from the URL gets into it.
QString passwordRefusal()
{
    return QStringLiteral("The database URL must not hold a password (user:password@): it would be stored in "
                          "config.ini in plain text. Put the password in ~/.pgpass (or the file PGPASSFILE "
                          "names) instead.");
}

} // namespace

const QStringList &StoreUrl::allowedOptions()
{
    // Names are compared after decoding and with their case. "password" is caught before this list
    // is asked, so it gets its own explanation instead of "not supported".
    static const QStringList options{"sslmode",          "sslrootcert",         "sslcert", "sslkey", "connect_timeout",
                                     "application_name", "target_session_attrs"};
    return options;
}

// Fills `url` step by step and returns it only at the very end (or at once for blank text); every
// refusal builds a new object through `refuse`. New checks should keep to that, and their messages
// should not quote raw pieces of the text.
StoreUrl StoreUrl::parse(const QString &text)
{
    // A default object is of kind Sqlite, so blank text returned from here means faces.db.
    StoreUrl url;
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty())
        return url;

    QString scheme;
    // Captured by reference below, so a refusal shows what has been cleared up to that point:
    // first this phrase, then the scheme alone, and once the port is checked the user, host and
    // port as well.
    QString shown = QStringLiteral("(invalid database URL)");
    auto refuse = [&](const QString &why) {
        StoreUrl bad;
        bad.m_kind = Kind::Invalid;
        bad.m_error = why;
        bad.m_shownWhenInvalid = shown;
        return bad;
    };

    const int schemeEnd = trimmed.indexOf(QLatin1String("://"));
    if (schemeEnd < 0) {
        return refuse(QStringLiteral("The database URL must have the form %1, or be empty for faces.db on this "
                                     "computer.")
                          .arg(kShape));
    }
    scheme = trimmed.left(schemeEnd).toLower();
    if (scheme != QLatin1String("postgresql") && scheme != QLatin1String("postgres")) {
        // The scheme is repeated only when it looks like a plain word of at most 31 characters.
        // Otherwise `named` is empty and the message simply leaves it out, since the text before
        // "://" could be anything.
        static const QRegularExpression word(QStringLiteral("^[a-z][a-z0-9+.-]{0,30}$"));
        const QString named = word.match(scheme).hasMatch() ? QStringLiteral(" \"%1\"").arg(scheme) : QString();
        return refuse(QStringLiteral("The database URL scheme%1 is not supported: use %2, or leave the URL empty "
                                     "for faces.db on this computer.")
                          .arg(named, kShape));
    }
    shown = scheme + QStringLiteral("://…");
    const QString rest = trimmed.mid(schemeEnd + 3);

    // Before anything that could quote a piece of it back: "user:secret@" in any spelling,
    // even with a '/', '?' or '#' that a URL would need encoded after the colon.
    static const QRegularExpression authorityEnd(QStringLiteral("[/?#]"));
    // Looks at the raw text before the first '@' and refuses when a ':' comes before any '/', '?'
    // or '#'. In "me:se/cret@host" the colon is at 2 and the slash at 5, so it is refused,
    // although the authority proper would end at the slash.
    const int at = rest.indexOf(QLatin1Char('@'));
    if (at >= 0) {
        const QString beforeAt = rest.left(at);
        const int colon = beforeAt.indexOf(QLatin1Char(':'));
        const int end = beforeAt.indexOf(authorityEnd);
        if (colon >= 0 && (end < 0 || colon < end))
            return refuse(passwordRefusal());
    }

    // The authority runs to the first '/', '?' or '#'; what follows keeps that character, so the
    // later checks can tell which one it was.
    const int endOfAuthority = rest.indexOf(authorityEnd);
    const QString authority = endOfAuthority < 0 ? rest : rest.left(endOfAuthority);
    const QString afterAuthority = endOfAuthority < 0 ? QString() : rest.mid(endOfAuthority);

    QString hostPort = authority;
    // The last '@' divides user from server, so in "a@b@host" the user part is "a@b" and gets the
    // message about %40, instead of "b@host" being taken for a server.
    const int userEnd = authority.lastIndexOf(QLatin1Char('@'));
    if (userEnd >= 0) {
        const QString rawUser = authority.left(userEnd);
        hostPort = authority.mid(userEnd + 1);
        if (rawUser.isEmpty())
            return refuse(QStringLiteral("The database URL has an '@' but no user name before it."));
        if (rawUser.contains(QLatin1Char('@')))
            return refuse(QStringLiteral("An '@' in the database URL's user name must be written %40."));
        if (!percentDecode(rawUser, &url.m_user))
            return refuse(QStringLiteral("The user name in the database URL has a bad percent-encoding."));
        // Tested after decoding, where an escaped control character becomes visible.
        if (url.m_user.isEmpty() || hasControl(url.m_user))
            return refuse(QStringLiteral("The user name in the database URL must not contain control characters."));
    }

    if (hostPort.isEmpty())
        return refuse(QStringLiteral("The database URL names no server: %1.").arg(kShape));
    // libpq itself would accept a comma-separated list of hosts; this class holds a single host
    // and port.
    if (hostPort.contains(QLatin1Char(',')))
        return refuse(QStringLiteral("The database URL may name only one server."));

    QString rawHost;
    QString rawPort;
    bool hasPort = false;
    // For "[::1]:5433" the bracket closes at 4, so the host is the three characters "::1" and the
    // tail ":5433" gives the port.
    if (hostPort.startsWith(QLatin1Char('['))) {
        const int close = hostPort.indexOf(QLatin1Char(']'));
        if (close < 0)
            return refuse(QStringLiteral("The IPv6 address in the database URL lacks its closing ']'."));
        rawHost = hostPort.mid(1, close - 1);
        const QString tail = hostPort.mid(close + 1);
        if (!tail.isEmpty()) {
            if (!tail.startsWith(QLatin1Char(':')))
                return refuse(QStringLiteral("The database URL has something other than a port after the IPv6 "
                                             "address."));
            // Set even when nothing follows the colon, so "[::1]:" is refused as a bad port and
            // does not fall back to the default.
            hasPort = true;
            rawPort = tail.mid(1);
        }
        // Checks only the characters and that there is at least one colon; dots are let in for
        // addresses with an IPv4 tail. Whether it is a real address shows when connecting.
        static const QRegularExpression address(QStringLiteral("^[0-9A-Fa-f:.]*:[0-9A-Fa-f:.]*$"));
        if (!address.match(rawHost).hasMatch())
            return refuse(QStringLiteral("The database URL has a bad IPv6 address in brackets."));
        url.m_host = rawHost;
    } else {
        // A single colon introduces the port; two or more can only be an address that lacks its
        // brackets.
        const int colons = hostPort.count(QLatin1Char(':'));
        if (colons > 1)
            return refuse(QStringLiteral("An IPv6 address in the database URL must be written in brackets, as "
                                         "[::1]."));
        const int colon = hostPort.indexOf(QLatin1Char(':'));
        rawHost = colon < 0 ? hostPort : hostPort.left(colon);
        if (colon >= 0) {
            hasPort = true;
            rawPort = hostPort.mid(colon + 1);
        }
        if (rawHost.isEmpty())
            return refuse(QStringLiteral("The database URL names no server: %1.").arg(kShape));
        if (!percentDecode(rawHost, &url.m_host))
            return refuse(QStringLiteral("The server name in the database URL has a bad percent-encoding."));
        // A host that begins with '/' is the folder of a local server's socket, as libpq reads it.
        static const QRegularExpression hostName(QStringLiteral("^[A-Za-z0-9._-]+$"));
        // A socket folder has to arrive encoded, as %2Fvar%2Frun, because a plain '/' would
        // already have ended the authority. Such a path is checked only for control characters,
        // other hosts against the narrow name pattern.
        const bool socketFolder = url.m_host.startsWith(QLatin1Char('/'));
        if (socketFolder ? hasControl(url.m_host) : !hostName.match(url.m_host).hasMatch())
            return refuse(QStringLiteral("The database URL has a bad server name."));
    }

    url.m_port = kDefaultPort;
    if (hasPort) {
        static const QRegularExpression digits(QStringLiteral("^[0-9]{1,5}$"));
        // At most five digits reach toInt(), so it cannot overflow. Anything else becomes 0 and
        // fails the same range check that stops 70000.
        const int port = digits.match(rawPort).hasMatch() ? rawPort.toInt() : 0;
        if (port < 1 || port > 65535)
            return refuse(QStringLiteral("The database URL has a bad port: a number from 1 to 65535."));
        url.m_port = port;
    }

    // Must be set before the next line, since displayText() writes the server only for this kind.
    url.m_kind = Kind::Postgres;
    shown = url.displayText().section(QLatin1Char('/'), 0, 2) + QStringLiteral("/…");

    // Searched in the whole remainder, so a '#' inside the database name or an option is refused
    // too and has to be written %23.
    if (afterAuthority.contains(QLatin1Char('#')))
        return refuse(QStringLiteral("The database URL must not have a '#' part."));
    if (!afterAuthority.startsWith(QLatin1Char('/')))
        return refuse(QStringLiteral("The database URL names no database: %1.").arg(kShape));
    const int queryStart = afterAuthority.indexOf(QLatin1Char('?'));
    // In "/faces?sslmode=require" the '?' is at 6, so five characters from 1 give "faces"; -1
    // takes everything when there is no query.
    const QString rawDatabase = afterAuthority.mid(1, queryStart < 0 ? -1 : queryStart - 1);
    if (rawDatabase.isEmpty())
        return refuse(QStringLiteral("The database URL names no database: %1.").arg(kShape));
    if (rawDatabase.contains(QLatin1Char('/')))
        return refuse(QStringLiteral("A '/' in the database URL's database name must be written %2F."));
    if (!percentDecode(rawDatabase, &url.m_database))
        return refuse(QStringLiteral("The database name in the database URL has a bad percent-encoding."));
    if (url.m_database.isEmpty() || hasControl(url.m_database))
        return refuse(QStringLiteral("The database name in the database URL must not contain control characters."));

    const QString query = queryStart < 0 ? QString() : afterAuthority.mid(queryStart + 1);
    static const QRegularExpression optionWord(QStringLiteral("^[A-Za-z_]{1,40}$"));
    // Empty pieces are skipped, so no query, a trailing '&' and "&&" are all accepted.
    for (const QString &piece : query.split(QLatin1Char('&'), Qt::SkipEmptyParts)) {
        // Splits at the first '='; a further one lands in the value and is refused there. Without
        // any, left(-1) returns the whole piece as the key, which is then refused for having no
        // value.
        const int eq = piece.indexOf(QLatin1Char('='));
        QString key;
        QString value;
        if (!percentDecode(piece.left(eq), &key) || (eq >= 0 && !percentDecode(piece.mid(eq + 1), &value)))
            return refuse(QStringLiteral("An option in the database URL has a bad percent-encoding."));
        if (key == QLatin1String("password"))
            return refuse(passwordRefusal());
        // As with the scheme, the name is repeated only when it is a plain word; otherwise the
        // message goes without it.
        const QString named = optionWord.match(key).hasMatch() ? QStringLiteral(" \"%1\"").arg(key) : QString();
        if (!allowedOptions().contains(key)) {
            return refuse(QStringLiteral("The database URL option%1 is not supported; it may carry %2.")
                              .arg(named, allowedOptions().join(QLatin1String(", "))));
        }
        // Compares decoded names, so "sslmode" and "sslm%6Fde" count as the same option.
        for (const auto &earlier : std::as_const(url.m_options)) {
            if (earlier.first == key)
                return refuse(QStringLiteral("The database URL gives the option%1 twice.").arg(named));
        }
        if (eq < 0 || value.isEmpty())
            return refuse(QStringLiteral("The database URL option%1 has no value.").arg(named));
        // Qt hands the options to libpq joined with ';' and libpq splits them at '='.
        if (value.contains(QLatin1Char(';')) || value.contains(QLatin1Char('=')) || hasControl(value)) {
            return refuse(QStringLiteral("The value of the database URL option%1 must not contain ';', '=' or "
                                         "control characters.")
                              .arg(named));
        }
        if (key == QLatin1String("sslmode") && !sslModes().contains(value)) {
            return refuse(QStringLiteral("The database URL option \"sslmode\" must be one of %1.")
                              .arg(sslModes().join(QLatin1String(", "))));
        }
        if (key == QLatin1String("target_session_attrs") && !sessionAttrs().contains(value)) {
            return refuse(QStringLiteral("The database URL option \"target_session_attrs\" must be one of %1.")
                              .arg(sessionAttrs().join(QLatin1String(", "))));
        }
        if (key == QLatin1String("connect_timeout")) {
            static const QRegularExpression digits(QStringLiteral("^[0-9]{1,4}$"));
            // Four digits at most keep toInt() in range; "5s" becomes 0 and "9999" exceeds the
            // maximum, so both are refused.
            const int seconds = digits.match(value).hasMatch() ? value.toInt() : 0;
            if (seconds < 1 || seconds > kMaxConnectTimeoutSeconds) {
                return refuse(QStringLiteral("The database URL option \"connect_timeout\" must be a number of "
                                             "seconds from 1 to %1.")
                                  .arg(kMaxConnectTimeoutSeconds));
            }
        }
        url.m_options.append({key, value});
    }
    return url;
}

QString StoreUrl::driverName() const
{
    switch (m_kind) {
    case Kind::Sqlite:
        return QStringLiteral("QSQLITE");
    case Kind::Postgres:
        return QStringLiteral("QPSQL");
    case Kind::Invalid:
        break;
    }
    return QString();
}

// Each value passes through libpqValue(), so one with a space arrives as sslcert='/my
// certs/a.crt'. parse() has already refused ';' and '=' in values, which quoting here would not
// hide from Qt's splitting.
QString StoreUrl::connectOptions() const
{
    if (m_kind != Kind::Postgres)
        return QString();
    QStringList parts;
    bool timeout = false;
    for (const auto &option : m_options) {
        parts.append(option.first + QLatin1Char('=') + libpqValue(option.second));
        timeout = timeout || option.first == QLatin1String("connect_timeout");
    }
    // Added only when the URL names no timeout of its own, so the option does not appear twice.
    if (!timeout)
        parts.append(QStringLiteral("connect_timeout=%1").arg(kDefaultConnectTimeoutSeconds));
    return parts.join(QLatin1Char(';'));
}

// Only sets values on the connection; they take effect at the next open(), so call this before
// opening it.
bool StoreUrl::applyTo(QSqlDatabase &db) const
{
    if (m_kind != Kind::Postgres || db.driverName() != QLatin1String("QPSQL"))
        return false;
    db.setHostName(m_host);
    db.setPort(m_port);
    db.setDatabaseName(m_database);
    db.setUserName(m_user);
    // Clears a password set earlier on the same connection object.
    db.setPassword(QString());
    db.setConnectOptions(connectOptions());
    return true;
}

QString StoreUrl::displayText() const
{
    switch (m_kind) {
    case Kind::Sqlite:
        return QStringLiteral("faces.db");
    case Kind::Invalid:
        return m_shownWhenInvalid;
    case Kind::Postgres:
        break;
    }
    QString text = QStringLiteral("postgresql://");
    if (!m_user.isEmpty())
        text += encoded(m_user) + QLatin1Char('@');
    // A host with a colon goes back into brackets instead of having its colons encoded, so "::1"
    // shows as [::1].
    if (m_host.contains(QLatin1Char(':')))
        text += QLatin1Char('[') + m_host + QLatin1Char(']');
    else
        text += encoded(m_host);
    text += QLatin1Char(':') + QString::number(m_port) + QLatin1Char('/') + encoded(m_database);
    QStringList query;
    // '/' and ':' are kept as they are, so certificate paths stay readable.
    for (const auto &option : m_options)
        query.append(option.first + QLatin1Char('=') + encoded(option.second, "/:"));
    if (!query.isEmpty())
        text += QLatin1Char('?') + query.join(QLatin1Char('&'));
    return text;
}

} // namespace velmora
