#pragma once

#include <QStringList>

class QApplication;

// The pieces of the entry point that come before the window.
namespace app {

// From the project's version in CMakeLists.txt.
inline constexpr const char* kVersion = QUORVEL_VERSION;
inline constexpr const char* kStyleName = "Slate Classico";

// True when Qt has somewhere to show a window: a display, or a platform named
// by -platform or QT_QPA_PLATFORM. Always true outside X11/Wayland systems.
bool hasDisplay(const QStringList& rawArgs);

// What to tell a user who started the program without a display.
QString noDisplayMessage();

// "Slate Classico": our style sheet over Fusion. When it cannot be applied the
// notice seam says so and the system's look stays. `resource` is for tests.
bool applyStyle(QApplication& app, const QString& resource = QStringLiteral(":/styles/slate_classico.qss"));

// The program's icon, five sizes, for the application and its windows.
void applyIcon(QApplication& app);

} // namespace app
