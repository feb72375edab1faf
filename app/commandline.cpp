/*
 * Turns the argument list into one CommandLine value and checks camera names. parse() tries its
 * cases in a fixed order and returns at the first that applies: a parser error, help, version, a
 * stray argument, then --camera, whose value goes through cameraName(). So `--help extra` still
 * gives help, while an unknown option is refused before that. The version text uses the
 * application's name and version, which must be set before the call.
 */
#include "app/commandline.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QCoreApplication>

namespace velmora {

namespace {
// The reason a character may not stand in a name; empty when it may.
QString refusedCharacter(char32_t c)
{
    // Goes by Unicode category, so a newline (U+000A) counts as a control character; "a line
    // break" is for U+2028 and U+2029.
    switch (QChar::category(c)) {
    case QChar::Other_Control:
        return QStringLiteral("a control character");
    case QChar::Separator_Line:
    case QChar::Separator_Paragraph:
        return QStringLiteral("a line break");
    case QChar::Other_Surrogate:
        return QStringLiteral("a broken character");
    default:
        return {};
    }
}
} // namespace

std::optional<QString> CommandLine::cameraName(const QString &text, QString *error)
{
    const auto refuse = [error](const QString &why) -> std::optional<QString> {
        if (error)
            *error = why;
        return std::nullopt;
    };
    // Trimmed before the checks: a line end after the name is dropped, one inside it is refused.
    const QString name = text.trimmed();
    if (name.isEmpty())
        return refuse(QStringLiteral("The camera name is empty."));
    // Characters as the user counts them, not UTF-16 units: an emoji is one.
    QList<char32_t> characters;
    for (qsizetype i = 0; i < name.size(); ++i) {
        const QChar unit = name.at(i);
        if (unit.isHighSurrogate() && i + 1 < name.size() && name.at(i + 1).isLowSurrogate()) {
            // U+1F600 arrives as the pair D83D DE00 and counts once, so 64 such characters pass
            // although they take 128 units.
            characters << QChar::surrogateToUcs4(unit, name.at(i + 1));
            ++i;
        } else {
            characters << unit.unicode(); // a lone surrogate stays one, to be refused below
        }
    }
    if (characters.size() > kMaxCameraNameLength)
        return refuse(QStringLiteral("The camera name is longer than %1 characters.").arg(kMaxCameraNameLength));
    for (const char32_t c : characters) {
        // A tab inside the name gives "holds a control character (U+0009)": at least four hex
        // digits, in capitals.
        const QString why = refusedCharacter(c);
        if (!why.isEmpty())
            return refuse(QStringLiteral("The camera name holds %1 (U+%2).")
                              .arg(why, QStringLiteral("%1").arg(uint(c), 4, 16, QLatin1Char('0')).toUpper()));
    }
    if (error)
        error->clear();
    return name;
}

CommandLine CommandLine::parse(const QStringList &arguments)
{
    CommandLine result;
    // Used through parse(), which just reports a failure; process() would print and end the
    // program itself.
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Velmora Video Analyzer: video analysis on the desktop."));
    // Qt's own help option, without its --help-all: the Qt options that one would list
    // cannot be printed without ending the process.
    const QCommandLineOption help(
        QStringList{
#ifdef Q_OS_WIN
            QStringLiteral("?"),
#endif
            QStringLiteral("h"), QStringLiteral("help")},
        QStringLiteral("Displays help on commandline options."));
    parser.addOption(help);
    const QCommandLineOption version = parser.addVersionOption();
    const QCommandLineOption camera(
        QStringLiteral("camera"),
        QStringLiteral("Show the camera window called <name> (\"%1\": the main window).").arg(kMainCameraName),
        QStringLiteral("name"));
    parser.addOption(camera);

    const auto refuse = [&result](const QString &why) {
        result.action = Action::Refuse;
        result.error = why + QStringLiteral(" See --help.");
        return result;
    };
    if (!parser.parse(arguments))
        return refuse(parser.errorText());
    // Help wins over everything else on the line, as Qt's own parser has it.
    if (parser.isSet(help)) {
        result.action = Action::Help;
        result.output = parser.helpText();
        return result;
    }
    if (parser.isSet(version)) {
        result.action = Action::Version;
        // Brings its own line end, since main() writes `output` as it is.
        result.output = QCoreApplication::applicationName() + QLatin1Char(' ') + QCoreApplication::applicationVersion()
                        + QLatin1Char('\n');
        return result;
    }
    if (!parser.positionalArguments().isEmpty())
        return refuse(QStringLiteral("Unexpected argument '%1'.").arg(parser.positionalArguments().constFirst()));
    // values() returns each --camera given, so a second one is noticed; value() would quietly take
    // the last.
    const QStringList names = parser.values(camera);
    if (names.size() > 1)
        return refuse(QStringLiteral("Only one --camera can be given."));
    if (names.size() == 1) {
        QString why;
        const std::optional<QString> name = cameraName(names.constFirst(), &why);
        if (!name)
            return refuse(why);
        // The comparison is exact: "Main" leaves `camera` unset, while "main" is passed on and
        // CameraWindows::open() maps it to the main window.
        if (!isMainCamera(*name))
            result.camera = name;
    }
    return result;
}

} // namespace velmora
