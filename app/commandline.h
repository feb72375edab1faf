#pragma once

#include <QString>
#include <QStringList>

#include <optional>

namespace velmora {

// What the program was asked for on its command line: `--camera NAME` (the camera
// window of that name; "Main" is the main window's own name) and Qt's --help and
// --version. Pure: it prints nothing and never ends the process, main() does that.
//
//     const auto line = velmora::CommandLine::parse(QCoreApplication::arguments());
//     Help/Version: print `output` on stdout, exit 0; Refuse: print `error` on stderr,
//     exit kRefusedExitCode; Run: go on, with `camera` for the camera window asked for.
struct CommandLine
{
    enum class Action {
        Run,     // start (or hand over to the running program)
        Help,    // --help, -h
        Version, // --version, -v
        Refuse,  // an unknown option, a missing or bad camera name
    };

    static constexpr int kRefusedExitCode = 2;
    // A name is trimmed; after that it must hold 1 to this many characters.
    static constexpr int kMaxCameraNameLength = 64;
    static constexpr const char *kMainCameraName = "Main";

    Action action = Action::Run;
    // A camera window other than the main window; none for no --camera or "Main".
    std::optional<QString> camera;
    QString error;  // Refuse: one line for the standard error stream
    QString output; // Help, Version: the text for the standard output

    // `arguments` as QCoreApplication::arguments() gives them, the program first.
    static CommandLine parse(const QStringList &arguments);

    // The name a camera is known by, from text that came from outside (the command
    // line, another start of the program): trimmed, or none with the reason in `error`
    // when it is empty, longer than kMaxCameraNameLength characters or holds a control
    // character, a line break or a lone surrogate.
    static std::optional<QString> cameraName(const QString &text, QString *error = nullptr);
    static bool isMainCamera(const QString &name) { return name == QLatin1String(kMainCameraName); }
};

} // namespace velmora
