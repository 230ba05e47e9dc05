#include "app/commandline.h"
#include "app/entrypoint.h"
#include "app/tform2.h"
#include "app/uiseams.h"

#include <QApplication>

#include <cstdio>

int main(int argc, char* argv[])
{
    QStringList rawArgs;
    for (int i = 1; i < argc; ++i)
        rawArgs.append(QString::fromLocal8Bit(argv[i]));
    const bool quit = app::parseCommandLine(rawArgs).quit;

    if (!app::hasDisplay(rawArgs)) {
        if (!quit) {
            std::fprintf(stderr, "%s\n", app::noDisplayMessage().toLocal8Bit().constData());
            return 1;
        }
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }

    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Quorvel"));
    QApplication::setApplicationVersion(QLatin1String(app::kVersion));
    ui::setUnattended(quit);

    app::applyStyle(application);
    app::applyIcon(application);

    TForm2 Form2;
    Form2.show();
    const int status = QApplication::exec();
    if (quit)
        return ui::errorOccurred() ? 1 : 0;
    return status;
}
