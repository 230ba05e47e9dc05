/*
 * Fills a CommandLine by offering each argument to one applyKey call per value key, then to the
 * two flag words, then to a check of the name before "=". Nothing is rejected here: an unmatched
 * argument without "=" leaves no trace. folderOf stands apart and cuts a path by its text alone,
 * without asking the file system.
 */
#include "app/commandline.h"

namespace app {

void applyKey(const QString& arg, QLatin1StringView key, QString& target)
{
    if (!arg.startsWith(key, Qt::CaseInsensitive))
        return;
    const QString value = arg.mid(key.size());
    // "DB=?" after "DB=a.db" keeps "a.db", while a bare "DB=" stores an empty value, which counts
    // as given.
    if (value != QLatin1String("?"))
        target = value;
}

namespace {

// Every key's name: an argument "NAME=..." with another name is a mistake the
// user should hear about. A new key belongs here too.
const QLatin1StringView knownKeyNames[] = {
    QLatin1StringView("DB"), QLatin1StringView("MT"), QLatin1StringView("MF"), QLatin1StringView("RF"),
    QLatin1StringView("PF"), QLatin1StringView("PRS"), QLatin1StringView("ID"), QLatin1StringView("TL"), QLatin1StringView("REPORT"),
    QLatin1StringView("WORKERS"), QLatin1StringView("LEAVE"), QLatin1StringView("LINK"),
    QLatin1StringView("GO"), QLatin1StringView("QUIT")};

bool isKnownKeyName(QStringView name)
{
    for (const QLatin1StringView known : knownKeyNames)
        if (name.compare(known, Qt::CaseInsensitive) == 0)
            return true;
    return false;
}

} // namespace

CommandLine parseCommandLine(const QStringList& args)
{
    CommandLine cl;
    for (const QString& arg : args) {
        applyKey(arg, QLatin1StringView("DB="), cl.database);
        applyKey(arg, QLatin1StringView("MT="), cl.mastertab);
        applyKey(arg, QLatin1StringView("MF="), cl.masterfld);
        applyKey(arg, QLatin1StringView("RF="), cl.runfile);
        applyKey(arg, QLatin1StringView("PF="), cl.pocfile);
        applyKey(arg, QLatin1StringView("PRS="), cl.prs);
        applyKey(arg, QLatin1StringView("ID="), cl.id);
        applyKey(arg, QLatin1StringView("TL="), cl.timeLimit);
        applyKey(arg, QLatin1StringView("REPORT="), cl.report);
        applyKey(arg, QLatin1StringView("WORKERS="), cl.workers);
        applyKey(arg, QLatin1StringView("LEAVE="), cl.leave);
        applyKey(arg, QLatin1StringView("LINK="), cl.link);
        if (arg.compare(QLatin1String("GO"), Qt::CaseInsensitive) == 0)
            cl.autorun = true;
        if (arg.compare(QLatin1String("QUIT"), Qt::CaseInsensitive) == 0)
            cl.quit = true;
        // The name ends at the first "=": "DB=a=b" is checked as "DB", and "=x" is listed as an
        // empty name.
        if (const qsizetype eq = arg.indexOf(u'='); eq >= 0 && !isKnownKeyName(QStringView(arg).left(eq)))
            cl.unknownKeys.append(arg.left(eq));
    }
    return cl;
}

QString folderOf(const QString& path)
{
#ifdef Q_OS_WIN
    const qsizetype cut = std::max({path.lastIndexOf(u'/'), path.lastIndexOf(u'\\'),
                                    path.lastIndexOf(u':')});
#else
    const qsizetype cut = path.lastIndexOf(u'/');
#endif
    // Without a separator cut is -1 and left(0) gives an empty string; "a/b.txt" cuts at 1 and
    // gives "a/".
    return path.left(cut + 1);
}

} // namespace app
