#include "parallel/options.h"

#include "common/folderfiles.h"

#include "app/commandline.h"
#include "run/rundriver.h"

#include <QThread>

#include <algorithm>

namespace parallel {

namespace {

int positiveInteger(const QString& key, const QString& value)
{
    bool ok = false;
    const int n = value.trimmed().toInt(&ok);
    if (!ok || n < 1)
        throw UsageError(QStringLiteral("%1 must be a positive whole number, not \"%2\"").arg(key, value));
    return n;
}

bool yesNo(const QString& key, const QString& value)
{
    if (value.compare(QLatin1String("YES"), Qt::CaseInsensitive) == 0)
        return true;
    if (value.compare(QLatin1String("NO"), Qt::CaseInsensitive) == 0)
        return false;
    throw UsageError(QStringLiteral("%1 must be YES or NO, not \"%2\"").arg(key, value));
}

bool isKey(const QString& arg, const char* key)
{
    return arg.startsWith(QLatin1String(key), Qt::CaseInsensitive);
}

} // namespace

int Options::localJobs() const
{
    return jobs > 0 ? jobs : std::max(1, QThread::idealThreadCount() / workers);
}

int Options::sliceCount(int rows) const
{
    return std::min(rows, slices > 0 ? slices : localJobs());
}

Options parseOptions(const QStringList& args)
{
    const app::CommandLine shared = app::parseCommandLine(args);
    Options o;
    o.database = shared.database;
    o.masterTable = shared.mastertab;
    o.controlField = shared.masterfld;
    o.runFile = shared.runfile;
    o.postFile = shared.pocfile;
    o.prs = shared.prs;
    o.timeLimit = shared.timeLimit;
    o.report = shared.report;

    QString engine, jobs, slices, wait, keep, leave, link, workers;
    bool sbatchGiven = false;
    for (const QString& arg : args) {
        if (isKey(arg, "DB=") || isKey(arg, "MT=") || isKey(arg, "MF=") || isKey(arg, "RF=")
            || isKey(arg, "PF=") || isKey(arg, "PRS=") || isKey(arg, "TL=") || isKey(arg, "REPORT="))
            continue;
        if (arg.compare(QLatin1String("MERGE"), Qt::CaseInsensitive) == 0) {
            o.merge = true;
            continue;
        }
        if (isKey(arg, "SBATCH=")) {
            o.sbatch = arg.mid(7);
            sbatchGiven = true;
            continue;
        }
        bool matched = false;
        for (auto [key, slot] : {std::pair{"ENGINE=", &engine},
                                 std::pair{"JOBS=", &jobs}, std::pair{"SLICES=", &slices},
                                 std::pair{"WAIT=", &wait}, std::pair{"KEEP=", &keep},
                                 std::pair{"LEAVE=", &leave}, std::pair{"LINK=", &link},
                                 std::pair{"WORKERS=", &workers}}) {
            if (isKey(arg, key)) {
                app::applyKey(arg, QLatin1StringView(key), *slot);
                matched = true;
            }
        }
        if (!matched)
            throw UsageError(QStringLiteral("unknown argument \"%1\"").arg(arg));
    }

    if (o.database == QLatin1String("?") || o.database.isEmpty())
        throw UsageError(QStringLiteral("DB= names no project database"));
    if (o.masterTable == QLatin1String("?") || o.masterTable.isEmpty())
        throw UsageError(QStringLiteral("MT= names no master table"));
    if (o.controlField == QLatin1String("?") || o.controlField.isEmpty())
        throw UsageError(QStringLiteral("MF= names no control field"));
    if (!engine.isEmpty()) {
        if (engine.compare(QLatin1String("LOCAL"), Qt::CaseInsensitive) == 0)
            o.engine = Engine::Local;
        else if (engine.compare(QLatin1String("SLURM"), Qt::CaseInsensitive) == 0)
            o.engine = Engine::Slurm;
        else
            throw UsageError(QStringLiteral("ENGINE must be LOCAL or SLURM, not \"%1\"").arg(engine));
    }
    if (!jobs.isEmpty())
        o.jobs = positiveInteger(QStringLiteral("JOBS"), jobs);
    if (!workers.isEmpty())
        o.workers = positiveInteger(QStringLiteral("WORKERS"), workers);
    if (!slices.isEmpty())
        o.slices = positiveInteger(QStringLiteral("SLICES"), slices);
    if (!wait.isEmpty())
        o.wait = yesNo(QStringLiteral("WAIT"), wait);
    if (!keep.isEmpty())
        o.keep = yesNo(QStringLiteral("KEEP"), keep);
    o.leave = common::splitPatterns(leave);
    o.link = common::splitPatterns(link);
    if (o.timeLimit != QLatin1String("?")) {
        try {
            run::RunDriver::parseTimeLimit(o.timeLimit);
        } catch (const std::runtime_error& e) {
            throw UsageError(QString::fromStdString(e.what()));
        }
    }
    if (!o.merge && o.engine == Engine::Slurm && o.slices == 0)
        throw UsageError(QStringLiteral("ENGINE=SLURM needs SLICES=<number of array tasks>"));
    if (o.engine == Engine::Local && (sbatchGiven || !o.wait))
        throw UsageError(QStringLiteral("SBATCH= and WAIT= belong to ENGINE=SLURM"));
    return o;
}

QString usageText()
{
    return QStringLiteral(
        "usage: quorvel-parallel DB=proj.sqlite MT=table MF=field [RF=model.bat] [PF=post.bat] [PRS=$P] [TL=secs]\n"
        "                        [JOBS=n] [SLICES=n] [WORKERS=k] [LEAVE=pattern;...] [LINK=pattern;...] [KEEP=YES]\n"
        "       quorvel-parallel DB=... MT=... MF=... ENGINE=SLURM SLICES=n [SBATCH=\"options\"] [WAIT=NO]\n"
        "       quorvel-parallel DB=... MT=... MF=... MERGE [KEEP=YES]\n"
        "       REPORT=path with any of them writes the calibration report when the run ends\n"
        "See man quorvel-parallel.");
}

} // namespace parallel
