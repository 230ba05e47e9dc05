#pragma once

#include <QString>
#include <QStringList>

namespace app {

// The command-line keys of a start. "?" marks a value that was not given.
struct CommandLine {
    QString database = QStringLiteral("?");   // DB=
    QString mastertab = QStringLiteral("?");  // MT=
    QString masterfld = QStringLiteral("?");  // MF=
    QString runfile = QStringLiteral("?");    // RF=
    QString pocfile = QStringLiteral("?");    // PF=
    QString prs = QStringLiteral("?");        // PRS=, the parameter symbol
    QString id = QStringLiteral("?");         // ID=, the step to start after
    QString timeLimit = QStringLiteral("?");  // TL=, seconds a step may take
    QString report = QStringLiteral("?");     // REPORT=, the report written when an unattended run ends
    QString workers = QStringLiteral("?");    // WORKERS=, a fit's model runs at once
    QString leave = QStringLiteral("?");      // LEAVE=, files worker folders leave out
    QString link = QStringLiteral("?");       // LINK=, files worker folders link to
    bool autorun = false;                     // GO
    bool quit = false;                        // QUIT: unattended, ends by itself
    // Names before "=" that are no key, as given ("DB " of "DB =x"), in order.
    QStringList unknownKeys;
};

// Sets `target` when `arg` starts with `key` (any case) and the value is given.
void applyKey(const QString& arg, QLatin1StringView key, QString& target);

// Applies every argument in order; key names match in any case, values keep
// theirs, a later key wins, and a value of "?" counts as not given. An argument
// with "=" whose name is no key is listed in unknownKeys (GO=1 and QUIT=1 are
// only no flags).
CommandLine parseCommandLine(const QStringList& args);

// The folder part of a path including its final separator; "" when the path
// names no folder.
QString folderOf(const QString& path);

} // namespace app
