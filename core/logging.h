#pragma once

#include <QLoggingCategory>

// One category per subsystem, so a developer can switch one part's debug lines on or off
// with QT_LOGGING_RULES (for example "velmora.*.debug=false;velmora.faces.debug=true").
// Every level is enabled unless a rule says otherwise.
Q_DECLARE_LOGGING_CATEGORY(lcApp)
Q_DECLARE_LOGGING_CATEGORY(lcCore)
Q_DECLARE_LOGGING_CATEGORY(lcVideo)
Q_DECLARE_LOGGING_CATEGORY(lcFaces)
Q_DECLARE_LOGGING_CATEGORY(lcDetection)
Q_DECLARE_LOGGING_CATEGORY(lcSettings)
Q_DECLARE_LOGGING_CATEGORY(lcViewer360)

namespace velmora::logging {

// Qt's console output puts "category: " before every line of a named category. The
// program's lines read as they always have (people and scripts watch for their first
// words), so this drops that prefix for the velmora categories and leaves Qt's own
// alone. Nothing changes when QT_MESSAGE_PATTERN is set: whoever sets it asked for
// their own layout, "%{category}" included. Call once, early in main().
void keepLinesPlain();

} // namespace velmora::logging
