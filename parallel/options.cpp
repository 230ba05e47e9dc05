/*
 * Turns the argument list into a checked Options and works out how many slices a run gets.
 * parseOptions lets commandline::parse split the arguments, copies the keys meant for the slices
 * as raw text through the SliceKeys table, then converts and cross-checks the rest, throwing at
 * the first problem. localJobs and sliceCount are computed on demand from the parsed numbers,
 * where 0 in jobs or slices means the key was not given.
 */
#include "parallel/options.h"

#include "common/folderfiles.h"

#include <QThread>

#include <algorithm>

namespace parallel {

namespace {

// The Usage kind makes runProgram print the usage text after the message; other errors print the
// message alone.
common::Error usageError(const QString& message)
{
    return common::Error(message, common::Error::Kind::Usage);
}

// Surrounding blanks are accepted, so " 8 " gives 8. "0", "-2", "2.5" and a number too large for
// an int are all refused.
int positiveInteger(const QString& key, const QString& value)
{
    bool ok = false;
    const int n = value.trimmed().toInt(&ok);
    if (!ok || n < 1)
        throw usageError(QStringLiteral("%1 must be a positive whole number, not \"%2\"").arg(key, value));
    return n;
}

bool yesNo(const QString& key, const QString& value)
{
    if (value.compare(QLatin1String("YES"), Qt::CaseInsensitive) == 0)
        return true;
    if (value.compare(QLatin1String("NO"), Qt::CaseInsensitive) == 0)
        return false;
    throw usageError(QStringLiteral("%1 must be YES or NO, not \"%2\"").arg(key, value));
}

} // namespace

// The table is static, so the returned span stays valid after the call. takeFrom and giveTo both
// loop over it, so a key without a row here is silently dropped in both directions.
std::span<const SliceKeys::Field> SliceKeys::fields()
{
    using commandline::Values;
    using L = QLatin1StringView;
    static const Field table[] = {
        {&SliceKeys::runFile, &Values::modelFile, L("runFile")},
        {&SliceKeys::postFile, &Values::postCallFile, L("postFile")},
        {&SliceKeys::prs, &Values::parameterSymbol, L("prs")},
        {&SliceKeys::timeLimit, &Values::timeLimit, L("timeLimit")},
        {&SliceKeys::iterationLimit, &Values::iterationLimit, L("iterationLimit")},
        {&SliceKeys::criterion, &Values::criterion, L("criterion")},
        {&SliceKeys::starts, &Values::starts, L("starts")},
        {&SliceKeys::warm, &Values::warm, L("warm")},
        {&SliceKeys::retries, &Values::retries, L("retry")},
        {&SliceKeys::runTimeLimit, &Values::runTimeLimit, L("runTimeLimit")},
    };
    return table;
}

void SliceKeys::takeFrom(const commandline::Values& keys)
{
    for (const Field& f : fields())
        this->*f.held = keys.*f.key;
}

// Overwrites all the table's keys: one not held here is cleared in `keys`, even if it had a value.
void SliceKeys::giveTo(commandline::Values& keys) const
{
    for (const Field& f : fields())
        keys.*f.key = this->*f.held;
}

// Without JOBS=, 16 threads and 4 workers give 4 slices at once; 32 workers would divide to 0,
// which the lower bound lifts to 1.
int Options::localJobs() const
{
    return jobs > 0 ? jobs : std::max(1, QThread::idealThreadCount() / workers);
}

// With SLICES=10 and 3 rows the result is 3; with no rows it is 0.
int Options::sliceCount(int rows) const
{
    return std::min(rows, slices > 0 ? slices : localJobs());
}

Options parseOptions(const QStringList& args)
{
    const commandline::Values keys = commandline::parse(args, commandline::Program::Parallel);
    if (!keys.unknownArguments.isEmpty())
        throw usageError(QStringLiteral("unknown argument \"%1\"").arg(keys.unknownArguments.first()));
    Options o;
    // A missing key and an empty one both become an empty string, so one isEmpty test below
    // catches either.
    o.database = keys.database.value_or(QString());
    o.masterTable = keys.masterTable.value_or(QString());
    o.controlField = keys.controlField.value_or(QString());
    o.takeFrom(keys);
    o.report = keys.report;
    o.merge = keys.merge;
    o.sbatch = keys.sbatch.value_or(QString());

    if (o.database.isEmpty())
        throw usageError(QStringLiteral("DB= names no project database"));
    if (o.masterTable.isEmpty())
        throw usageError(QStringLiteral("MT= names no master table"));
    if (o.controlField.isEmpty())
        throw usageError(QStringLiteral("MF= names no control field"));
    const QString engine = keys.engine.value_or(QString());
    if (!engine.isEmpty()) {
        if (engine.compare(QLatin1String("LOCAL"), Qt::CaseInsensitive) == 0)
            o.engine = Engine::Local;
        else if (engine.compare(QLatin1String("SLURM"), Qt::CaseInsensitive) == 0)
            o.engine = Engine::Slurm;
        else
            throw usageError(QStringLiteral("ENGINE must be LOCAL or SLURM, not \"%1\"").arg(engine));
    }
    // A key typed with nothing after the equals sign counts as not given and leaves the default in
    // place.
    const auto given = [](const std::optional<QString>& v) { return v && !v->isEmpty(); };
    if (given(keys.jobs))
        o.jobs = positiveInteger(QStringLiteral("JOBS"), *keys.jobs);
    // The numbers the slices pass on are refused here, before any slice is made.
    const commandline::RunKeys typed = commandline::runKeys(keys);
    o.workers = typed.workers.value_or(1);
    if (given(keys.slices))
        o.slices = positiveInteger(QStringLiteral("SLICES"), *keys.slices);
    if (given(keys.wait))
        o.wait = yesNo(QStringLiteral("WAIT"), *keys.wait);
    if (given(keys.keep))
        o.keep = yesNo(QStringLiteral("KEEP"), *keys.keep);
    o.leave = common::checkedPatterns(QStringLiteral("LEAVE"), keys.leave.value_or(QString()));
    o.link = common::checkedPatterns(QStringLiteral("LINK"), keys.link.value_or(QString()));
    // Without this, sliceCount would fall back to the core count of the submitting machine. A
    // merge makes no slices, so it is exempt.
    if (!o.merge && o.engine == Engine::Slurm && o.slices == 0)
        throw usageError(QStringLiteral("ENGINE=SLURM needs SLICES=<number of array tasks>"));
    // SBATCH= is refused here even when empty, since its mere presence is tested; WAIT=YES passes
    // because it equals the default.
    if (o.engine == Engine::Local && (keys.sbatch || !o.wait))
        throw usageError(QStringLiteral("SBATCH= and WAIT= belong to ENGINE=SLURM"));
    return o;
}

QString usageText()
{
    return QStringLiteral(
        "usage: quorvel-parallel DB=proj.sqlite MT=table MF=field [RF=model.bat] [PF=post.bat] [PRS=$P] [TL=secs]\n"
        "                        [JOBS=n] [SLICES=n] [WORKERS=k] [LEAVE=pattern;...] [LINK=pattern;...] [KEEP=YES]\n"
        "                        [NX=n] [KR=x] [STARTS=n] [WARM=0|1] [RETRY=n] [RUNTL=secs]\n"
        "       quorvel-parallel DB=... MT=... MF=... ENGINE=SLURM SLICES=n [SBATCH=\"options\"] [WAIT=NO]\n"
        "       quorvel-parallel DB=... MT=... MF=... MERGE [KEEP=YES]\n"
        "       REPORT=path with any of them writes the calibration report when the run ends\n"
        "See man quorvel-parallel.");
}

} // namespace parallel
