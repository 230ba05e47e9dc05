#include "run/batchfiles.h"

#include "common/error.h"

#include "batch/quoting.h"

#include "project/names.h"
#include "db/query.h"
#include "run/substitution.h"
#include "run/textfile.h"

#include <stdexcept>

namespace run {

StepSettings StepSettings::from(const RunSettings& settings)
{
    StepSettings s;
    s.database = settings.database;
    s.workingDirectory = settings.workingDirectory;
    s.parameterSymbol = settings.parameterSymbol;
    s.maxIterations = settings.iterationLimit;
    s.criterion = settings.criterion;
    s.postCallFile = settings.postCallFile;
    s.modelTemplate = settings.modelTemplate;
    s.postCallTemplate = settings.postCallTemplate;
    return s;
}

StepRow readStepRow(const db::Query& master, const QString& controlField)
{
    namespace n = project::names;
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

common::Error cannotGoIn(const char* key, const std::exception& why)
{
    return common::Error(QStringLiteral("The value of %1 cannot go into %2: %3.")
                             .arg(QLatin1String(key), optiFileName, QString::fromUtf8(why.what())));
}

// A value as line 1 carries it (see batch/quoting.h): plain values as they are,
// others quoted so that nothing in them can redirect, chain or add a key.
QString lineValue(const char* key, const QString& value, bool alwaysQuoted = false)
{
    const std::string text = value.toStdString();
    try {
        return QString::fromStdString(alwaysQuoted ? batch::quotedValue(text) : batch::batchValue(text));
    } catch (const std::invalid_argument& e) {
        throw cannotGoIn(key, e);
    }
}

} // namespace

QString composeOptimizerCall(const StepRow& row, const StepSettings& s)
{
    QString line = QStringLiteral("optimizer.exe ");
    line += QStringLiteral(" DB=") + lineValue("DB=", s.database);
    line += QStringLiteral(" RT=") + lineValue("RT=", row.restab);
    // The condition is always quoted, as the optimizer call has always written it.
    QString condition;
    try {
        condition = substituteCondition(row.condition, s.parameterSymbol, row.id);
    } catch (const common::Error& e) {
        throw cannotGoIn("CD=", e);
    }
    line += QStringLiteral(" CD=") + lineValue("CD=", condition, true);
    line += QStringLiteral(" OB=") + lineValue("OB=", row.obsField);
    line += row.varField ? QStringLiteral(" OV=") + lineValue("OV=", *row.varField) : QStringLiteral(" OV=?");
    line += QStringLiteral(" MO=") + lineValue("MO=", row.modField);
    if (row.idxField)
        line += QStringLiteral(" IX=") + lineValue("IX=", *row.idxField);
    if (row.errfunc)
        line += QStringLiteral(" EF=") + lineValue("EF=", *row.errfunc);
    line += QStringLiteral(" NX=") + lineValue("NX=", s.maxIterations);
    line += QStringLiteral(" KR=") + lineValue("KR=", s.criterion);
    line += QStringLiteral(" RS_") + lineValue("RS_", row.trtmnt);
    line += QStringLiteral(" RF=") + lineValue("RF=", s.workingDirectory + modcallFileName);
    // Keys of their own, so that a line without workers keeps its bytes.
    if (s.workers > 1) {
        line += QStringLiteral(" WORKERS=%1").arg(s.workers);
        if (!s.workerLeave.isEmpty())
            line += QStringLiteral(" LEAVE=") + lineValue("LEAVE=", s.workerLeave);
        if (!s.workerLink.isEmpty())
            line += QStringLiteral(" LINK=") + lineValue("LINK=", s.workerLink);
    }
    line += QStringLiteral(" GO");
    return line;
}

bool postCallWanted(const QString& postCallFile)
{
    return postCallFile.trimmed() != QLatin1String("?");
}

BatchFiles composeBatchFiles(const StepRow& row, const StepSettings& s)
{
    BatchFiles files;
    files.opti.append(composeOptimizerCall(row, s));
    if (postCallWanted(s.postCallFile))
        files.opti.append(QStringLiteral(" call ") + pstcallFileName);
    for (const QString& line : s.modelTemplate)
        files.modcall.append(substituteLine(line, s.parameterSymbol, row.id));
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
