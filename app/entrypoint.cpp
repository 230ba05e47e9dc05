/*
 * Settles what comes before the window: whether Qt has a display to use, which main asks before it
 * builds a QApplication, and the style and icon put on that application afterwards. A style that
 * cannot be applied is reported and the start goes on; a missing display ends it in main.
 */
#include "app/entrypoint.h"

#include "app/uiseams.h"

#include <QApplication>
#include <QFile>
#include <QIcon>
#include <QStyle>
#include <QStyleFactory>

namespace app {

bool hasDisplay(const QStringList& rawArgs)
{
#if defined(Q_OS_UNIX) && !defined(Q_OS_MACOS) && !defined(Q_OS_ANDROID)
    // A variable that is set but empty counts as missing. Whether the named display answers is not
    // tested here.
    if (!qEnvironmentVariableIsEmpty("DISPLAY") || !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")
        || !qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        return true;
    for (const QString& arg : rawArgs) {
        if (arg == QLatin1String("-platform") || arg == QLatin1String("--platform")
            || arg.startsWith(QLatin1String("-platform=")) || arg.startsWith(QLatin1String("--platform=")))
            return true;
    }
    return false;
#else
    Q_UNUSED(rawArgs);
    return true;
#endif
}

QString noDisplayMessage()
{
    return QStringLiteral("quorvel: no display found (neither DISPLAY nor WAYLAND_DISPLAY is set).\n"
                          "To run without a display, set QT_QPA_PLATFORM=offscreen, for example\n"
                          "  QT_QPA_PLATFORM=offscreen quorvel DB=... MT=... MF=...\n"
                          "or add the key QUIT for an unattended run that ends by itself:\n"
                          "  quorvel DB=... MT=... MF=... GO QUIT");
}

bool applyStyle(QApplication& app, const QString& resource)
{
    QFile sheet(resource);
    QStyle* fusion = QStyleFactory::create(QStringLiteral("Fusion"));
    if (!fusion || !sheet.open(QIODevice::ReadOnly | QIODevice::Text)) {
        delete fusion;
        ui::notice(
            nullptr,
            QStringLiteral("Cannot apply the style \"%1\": %2")
                .arg(QLatin1String(kStyleName), fusion ? sheet.errorString() : QStringLiteral("Fusion style missing")));
        return false;
    }
    // The application owns the style object from here on, so it is not deleted in this function.
    app.setStyle(fusion);
    app.setStyleSheet(QString::fromUtf8(sheet.readAll()));
    return true;
}

void applyIcon(QApplication& app)
{
    QIcon icon;
    // Each size has its own picture, so Qt can pick a close match instead of scaling one image.
    for (int size : {16, 32, 48, 64, 128})
        icon.addFile(QStringLiteral(":/icons/quorvel_%1.png").arg(size), QSize(size, size));
    app.setWindowIcon(icon);
}

} // namespace app
