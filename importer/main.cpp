// quorvel-import: converts an Access project database into a SQLite project
// for calling scripts (the window offers the same conversion interactively).

#include "importer/accessimport.h"

#include <QCoreApplication>
#include <QDir>
#include <QStringList>

#include <cstdio>

namespace {

// Goes to stdout when asked for with --help, but to stderr after a wrong command line, so a script
// reading stdout never takes it for results.
const char usage[] = "Usage: quorvel-import [--force] SOURCE.mdb [TARGET.sqlite]\n"
                     "\n"
                     "Converts an Access project database (.mdb, .accdb) into a SQLite project\n"
                     "database. TARGET defaults to SOURCE with the extension .sqlite. The Access\n"
                     "file is only read.\n"
                     "\n"
                     "  --force   replace TARGET if it is a project made by quorvel-import;\n"
                     "            any other existing file is never replaced\n"
                     "  --help    show this text\n"
                     "\n"
                     "Output, one line per converted table:   NAME<TAB>ROWS\n"
                     "and one per object not converted:       NAME<TAB>skipped<TAB>REASON\n"
                     "\n"
                     "Exit status: 0 converted, 1 conversion failed (message on stderr),\n"
                     "2 wrong command line.\n";

// Writes the text in the locale's 8-bit encoding, with the newline added here so that callers pass
// bare lines.
void printLine(FILE* stream, const QString& text)
{
    std::fputs((text + QLatin1Char('\n')).toLocal8Bit().constData(), stream);
}

} // namespace

int main(int argc, char* argv[])
{
    // Must exist before arguments() is called; mid(1) then drops the program's own name.
    QCoreApplication app(argc, argv);
    bool force = false;
    QStringList paths;
    const QStringList args = app.arguments().mid(1);
    // Arguments are handled in order and the first --help or unknown option ends the run, so
    // nothing is converted before the whole line is accepted.
    for (int i = 0; i < args.size(); ++i) {
        const QString& a = args[i];
        if (a == QLatin1String("--help") || a == QLatin1String("-h")) {
            std::fputs(usage, stdout);
            return 0;
        }
        if (a == QLatin1String("--force")) {
            force = true;
        } else if (a == QLatin1String("--")) {
            // Everything after "--" is taken as a path, which lets a file name start with a dash.
            paths += args.mid(i + 1);
            break;
        } else if (a.startsWith(QLatin1Char('-')) && a.size() > 1) {
            printLine(stderr, QStringLiteral("quorvel-import: unknown option %1").arg(a));
            std::fputs(usage, stderr);
            return 2;
        } else {
            // A lone "-" also lands here, as an ordinary path.
            paths << a;
        }
    }
    if (paths.isEmpty() || paths.size() > 2) {
        std::fputs(usage, stderr);
        return 2;
    }

    try {
        importer::ImportOptions opts;
        opts.force = force;
        // value(1) gives an empty string when TARGET was left out, where paths[1] would be out of
        // range; paths[0] exists because of the count check above.
        const importer::ImportResult result = importer::importAccess(paths[0], paths.value(1), opts);
        // Printed only once importAccess has returned, so a conversion that throws leaves no table
        // lines on stdout, just the message on stderr and status 1.
        for (const importer::ImportedTable& t : result.tables)
            printLine(stdout, QStringLiteral("%1\t%2").arg(t.name, QString::number(t.rows)));
        for (const importer::SkippedObject& s : result.skipped)
            printLine(stdout, QStringLiteral("%1\tskipped\t%2").arg(s.name, s.reason));
        return 0;
    } catch (const common::Error& e) {
        printLine(stderr, QStringLiteral("quorvel-import: %1").arg(e.message()));
        return 1;
    }
}
