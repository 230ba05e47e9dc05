/*
 * Turns one master row and the run's settings into the lines of three batch files and writes them.
 * A row is read from the query first, its values are then joined into the optimizer call, each
 * under its key and quoted where needed, and the two templates are filled with the row's ID. No
 * state is kept between calls, so the row and settings passed in decide the result. Composing
 * touches no file, so a value that cannot be carried raises its error before writing begins.
 */
#include "run/batchfiles.h"

#include "common/error.h"

#include "batch/quoting.h"

#include "project/names.h"
#include "db/query.h"
#include "run/substitution.h"
#include "run/textfile.h"

#include <stdexcept>

namespace run {

StepRow readStepRow(const db::Query& master, const QString& controlField)
{
    namespace n = project::names;
    // An absent column gives nullopt, which is not the same as a present column with an empty
    // value: composeOptimizerCall tests only for presence.
    const auto optional = [&](const QString& field) -> std::optional<QString> {
        if (!master.hasField(field))
            return std::nullopt;
        return master.asString(field);
    };
    // Read in the order of the call's pieces, so the first missing one is named.
    StepRow row;
    row.id = master.asString(controlField);
    row.restab = master.asString(n::restab);
    row.condition = master.asString(n::condition);
    row.obsField = master.asString(n::obsField);
    row.varField = optional(n::varField);
    row.modField = master.asString(n::modField);
    row.idxField = optional(n::idxField);
    row.errfunc = optional(n::errfunc);
    row.trtmnt = master.asString(n::trtmnt);
    return row;
}

namespace {

namespace key = batch::key;

QLatin1String keyText(int k)
{
    // The index is not range-checked, so k must be one of the batch::key constants. The result
    // points into the key table and copies nothing.
    return QLatin1String(batch::optimizerKeys[k]);
}

common::Error cannotGoIn(int k, const std::exception& why)
{
    return common::Error(QStringLiteral("The value of %1 cannot go into %2: %3.")
                             .arg(keyText(k), optiFileName, QString::fromUtf8(why.what())));
}

// A value as line 1 carries it (see batch/quoting.h): plain values as they are,
// others quoted so that nothing in them can redirect, chain or add a key.
QString lineValue(int k, const QString& value, bool alwaysQuoted = false)
{
    // Both conversions use UTF-8, so text outside ASCII comes back unchanged from the quoting
    // functions.
    const std::string text = value.toStdString();
    try {
        return QString::fromStdString(alwaysQuoted ? batch::quotedValue(text) : batch::batchValue(text));
    } catch (const std::invalid_argument& e) {
        // The quoting functions know only the text, so the key is added here to tell the user
        // which value was refused.
        throw cannotGoIn(k, e);
    }
}

// " KEY=value", the value as line 1 carries it.
QString item(int k, const QString& value, bool alwaysQuoted = false)
{
    return QStringLiteral(" ") + keyText(k) + lineValue(k, value, alwaysQuoted);
}

} // namespace

QString composeOptimizerCall(const StepRow& row, const RunSettings& s)
{
    QString line = QStringLiteral("optimizer.exe ");
    line += item(key::DB, s.database);
    line += item(key::RT, row.restab);
    // The condition is always quoted, as the optimizer call has always written it.
    QString condition;
    try {
        // The ID is put in before quoting, so the quotes also cover whatever the substitution
        // brought in.
        condition = substituteCondition(row.condition, s.parameterSymbol, row.id);
    } catch (const common::Error& e) {
        throw cannotGoIn(key::CD, e);
    }
    line += item(key::CD, condition, true);
    line += item(key::OB, row.obsField);
    // Without the column this key is still written, with a bare "?" as its value, whereas IX and
    // EF below are left out entirely.
    line += row.varField ? item(key::OV, *row.varField) : QStringLiteral(" ") + keyText(key::OV) + QLatin1Char('?');
    line += item(key::MO, row.modField);
    if (row.idxField)
        line += item(key::IX, *row.idxField);
    if (row.errfunc)
        line += item(key::EF, *row.errfunc);
    line += item(key::NX, s.iterationLimit);
    line += item(key::KR, s.criterion);
    line += item(key::RS, row.trtmnt);
    // The folder and the name are joined as they are, so the working directory must end with its
    // separator: "/p/" gives "/p/tmp_modcall.bat".
    line += item(key::RF, s.workingDirectory + modcallFileName);
    // Keys of their own, so that a line without them keeps its bytes.
    if (s.workers > 1) {
        line += item(key::WORKERS, QString::number(s.workers));
        if (!s.workerLeave.isEmpty())
            line += item(key::LEAVE, s.workerLeave);
        if (!s.workerLink.isEmpty())
            line += item(key::LINK, s.workerLink);
    }
    // This and the next three options are tested for being set, not for their value, so an
    // explicit 0 is still written.
    if (s.fit.starts)
        line += item(key::STARTS, QString::number(*s.fit.starts));
    if (s.fit.warm)
        line += item(key::WARM, QString::number(int(*s.fit.warm)));
    if (s.fit.retries)
        line += item(key::RETRY, QString::number(*s.fit.retries));
    if (s.fit.runTimeLimit)
        line += item(key::RUNTL, common::numberText(*s.fit.runTimeLimit));
    line += QStringLiteral(" ") + keyText(key::GO);
    return line;
}

bool postCallWanted(const QString& postCallFile)
{
    // Only a lone "?" turns the call off: " ? " does so too, while an empty name still gives the
    // call line.
    return postCallFile.trimmed() != QLatin1String("?");
}

BatchFiles composeBatchFiles(const StepRow& row, const RunSettings& s)
{
    BatchFiles files;
    files.opti.append(composeOptimizerCall(row, s));
    if (postCallWanted(s.postCallFile))
        files.opti.append(QStringLiteral(" call ") + pstcallFileName);
    for (const QString& line : s.modelTemplate)
        files.modcall.append(substituteLine(line, s.parameterSymbol, row.id));
    // Filled even when tmp_opti.bat has no call line, since writeBatchFiles writes all three files
    // regardless.
    for (const QString& line : s.postCallTemplate)
        files.pstcall.append(substituteLine(line, s.parameterSymbol, row.id));
    return files;
}

void writeBatchFiles(const BatchFiles& files, const QString& workingDirectory)
{
    writeTextFile(workingDirectory + optiFileName, files.opti);
    writeTextFile(workingDirectory + modcallFileName, files.modcall);
    writeTextFile(workingDirectory + pstcallFileName, files.pstcall);
}

} // namespace run
