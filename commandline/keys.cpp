/*
 * Turns command-line arguments into values and back for three programs, all driven by one table
 * that says which key belongs to which program. parse matches each argument against the table and
 * stores the text unchecked; write produces arguments from the same members. runKeys is a
 * separate, later step that checks the run settings and converts them to numbers, throwing on the
 * first bad one. A new key therefore needs a row here, and a line in runKeys if it has to be
 * checked there.
 */
#include "commandline/keys.h"

#include "common/error.h"
#include "common/workercount.h"

namespace commandline {

namespace {

// The table combines these with |, so each Program enumerator needs a bit of its own.
constexpr unsigned Q = unsigned(Program::Quorvel);
constexpr unsigned P = unsigned(Program::Parallel);
constexpr unsigned R = unsigned(Program::Report);

using L = QLatin1StringView;

// A row points either to a value member or to a flag member, with nullptr for the other; apply and
// write tell the two kinds apart by that. The order of the rows is the order in which write puts
// out the arguments.
const Key table[] = {
    {L("DB"), &Values::database, nullptr, Q | P | R, "the project database file"},
    {L("MT"), &Values::masterTable, nullptr, Q | P | R, "the master table"},
    {L("MF"), &Values::controlField, nullptr, Q | P | R, "the control field that identifies each step"},
    {L("RF"), &Values::modelFile, nullptr, Q | P, "the model call template, in the database's folder"},
    {L("PF"), &Values::postCallFile, nullptr, Q | P, "the post-call template, in the database's folder"},
    {L("PRS"), &Values::parameterSymbol, nullptr, Q | P | R, "the parameter symbol replaced by the step's ID"},
    {L("ID"), &Values::stepId, nullptr, Q | R, "the ID of the last finished step: the run starts with the row after it",
     "only this step"},
    {L("TL"), &Values::timeLimit, nullptr, Q | P, "time limit per step in seconds"},
    {L("REPORT"), &Values::report, nullptr, Q | P, "write the calibration report to this file when the run ends"},
    {L("WORKERS"), &Values::workers, nullptr, Q | P, "model runs each fit makes at once"},
    {L("NX"), &Values::iterationLimit, nullptr, Q | P, "the iteration limit of each descent"},
    {L("KR"), &Values::criterion, nullptr, Q | P, "the break-off criterion"},
    {L("STARTS"), &Values::starts, nullptr, Q | P, "descents at most per fit, 1 to 64 (1: one descent from IVAL)"},
    {L("WARM"), &Values::warm, nullptr, Q | P, "1: a fit may start from the last saved step's values"},
    {L("RETRY"), &Values::retries, nullptr, Q | P, "times a failed model run is run again, 0 to 10"},
    {L("RUNTL"), &Values::runTimeLimit, nullptr, Q | P, "time limit per model run in seconds"},
    {L("LEAVE"), &Values::leave, nullptr, Q | P, "files of the working folder that worker folders and slices leave out"},
    {L("LINK"), &Values::link, nullptr, Q | P, "files of the working folder that worker folders and slices link to"},
    {L("OUT"), &Values::output, nullptr, R, "the report file to write"},
    {L("ENGINE"), &Values::engine, nullptr, P, "LOCAL or SLURM"},
    {L("JOBS"), &Values::jobs, nullptr, P, "slices run at once on this machine"},
    {L("SLICES"), &Values::slices, nullptr, P, "the number of slices"},
    {L("SBATCH"), &Values::sbatch, nullptr, P, "more sbatch options", nullptr, true},
    {L("WAIT"), &Values::wait, nullptr, P, "NO: submit the Slurm job and return"},
    {L("KEEP"), &Values::keep, nullptr, P, "YES: keep the slice folders after a complete merge"},
    {L("GO"), nullptr, &Values::go, Q, "start the run once start-up is done"},
    {L("QUIT"), nullptr, &Values::quit, Q, "unattended: close when done"},
    {L("MERGE"), nullptr, &Values::merge, P, "only merge what earlier runs left"},
};

// Knows only the names this program takes: JOBS is a key for the parallel program but not for
// Quorvel.
bool isKeyName(QStringView name, Program program)
{
    for (const Key& key : table)
        if (key.takes(program) && name.compare(key.name, Qt::CaseInsensitive) == 0)
            return true;
    return false;
}

// True when `arg` is the key: "NAME=value" for a key with a value, "NAME"
// alone for a flag.
bool apply(const Key& key, const QString& arg, Values& values)
{
    // A flag has to match as a whole, so GO sets it and GO=1 does not.
    if (key.flag) {
        if (arg.compare(key.name, Qt::CaseInsensitive) != 0)
            return false;
        values.*key.flag = true;
        return true;
    }
    // The length is checked before the character after the name is read, so a bare DB does not
    // read past its end. DBX=1 fails because an X stands where the equals sign should be. DB= is
    // accepted with an empty value.
    if (!arg.startsWith(key.name, Qt::CaseInsensitive) || arg.size() <= key.name.size() || arg.at(key.name.size()) != u'=')
        return false;
    // Cuts at the first equals sign only, so SBATCH=--time=5 keeps --time=5.
    const QString value = arg.mid(key.name.size() + 1);
    // The notGiven text leaves the member as it was, unless the key takes that text literally. The
    // argument still counts as known. When a key is repeated, the last real value wins.
    if (value != notGiven || key.questionMarkIsValue)
        values.*key.value = value;
    return true;
}

} // namespace

std::span<const Key> keys()
{
    // The span refers to the constant table, which lives as long as the program, so callers may
    // keep it.
    return table;
}

Values parse(const QStringList& args, Program program)
{
    Values values;
    for (const QString& arg : args) {
        bool known = false;
        // apply stands before known in the expression, so it runs for every row the program takes,
        // even after a match.
        for (const Key& key : table)
            known = (key.takes(program) && apply(key, arg, values)) || known;
        if (known)
            continue;
        // The other programs collect each unmatched argument whole. Quorvel records only the name
        // before an equals sign: FOO=1 gives FOO, JOBS=4 gives JOBS, and a plain word is dropped
        // silently.
        if (program != Program::Quorvel) {
            values.unknownArguments.append(arg);
            continue;
        }
        // GO=1 and QUIT=1 are only no flags.
        if (const qsizetype eq = arg.indexOf(u'='); eq >= 0 && !isKeyName(QStringView(arg).left(eq), program))
            values.unknownKeys.append(arg.left(eq));
    }
    return values;
}

// Values come first and flags after them, for instance DB=a.sqlite and then GO. Keys the program
// does not take are left out, so values parsed for one program can be passed on to another.
QStringList write(const Values& values, Program program)
{
    QStringList args;
    for (const Key& key : table) {
        if (!key.takes(program) || !key.value)
            continue;
        const std::optional<QString>& value = values.*key.value;
        // Empty values are left out, so DB= on the way in does not come out again.
        if (value && !value->isEmpty())
            args << key.name + QLatin1Char('=') + *value;
    }
    for (const Key& key : table)
        if (key.takes(program) && key.flag && values.*key.flag)
            args << QString(key.name);
    return args;
}

// Settings that were not given keep the defaults of RunKeys.
RunKeys runKeys(const Values& values)
{
    RunKeys keys;
    QString problem;
    // Works with any parser that returns an optional and explains a failure through the pointer. A
    // bad value throws a usage error with that text, so the settings after it are not read.
    const auto read = [&](const std::optional<QString>& given, auto parse, auto& into) {
        if (!given)
            return;
        const auto value = parse(*given, &problem);
        if (!value)
            throw common::Error(problem, common::Error::Kind::Usage);
        into = *value;
    };
    read(values.timeLimit, common::parseTimeLimit, keys.timeLimit);
    // parseWorkers returns a plain number, so anything below 1 is turned into an empty optional,
    // the failure that read understands.
    read(
        values.workers,
        [](const QString& v, QString* p) {
            const int n = common::parseWorkers(v, p);
            return n > 0 ? std::optional<int>(n) : std::nullopt;
        },
        keys.workers);
    read(values.iterationLimit, common::parseIterationLimit, keys.iterationLimit);
    read(values.criterion, common::parseCriterion, keys.criterion);
    read(values.starts, common::parseStarts, keys.fit.starts);
    read(values.warm, common::parseWarm, keys.fit.warm);
    read(values.retries, common::parseRetries, keys.fit.retries);
    read(values.runTimeLimit, common::parseRunTimeLimit, keys.fit.runTimeLimit);
    return keys;
}

} // namespace commandline
