#pragma once

#include "common/fitoptions.h"

#include <QString>
#include <QStringList>
#include <optional>

#include "run/runsettings.h"

namespace db {
class Query;
}

namespace run {

// The master row's values that go into the optimizer call. The optional
// fields are empty when the master table has no such column.
struct StepRow {
    QString id; // the control field's value: the step's ID
    QString restab;
    QString condition;
    QString obsField;
    std::optional<QString> varField;
    QString modField;
    std::optional<QString> idxField;
    std::optional<QString> errfunc;
    QString trtmnt;
};

inline const QString optiFileName = QStringLiteral("tmp_opti.bat");
inline const QString modcallFileName = QStringLiteral("tmp_modcall.bat");
inline const QString pstcallFileName = QStringLiteral("tmp_pstcall.bat");

// Reads the current row of `master`. A missing required column raises the
// data layer's missing-field error; var_field, idx_field and errfunc may be missing.
StepRow readStepRow(const db::Query& master, const QString& controlField);

// Line 1 of tmp_opti.bat, the optimizer call. Every value stands as it is when
// plain and is quoted otherwise (batch::batchValue); the condition is always
// quoted. Throws common::Error for a value no batch line can carry.
QString composeOptimizerCall(const StepRow& row, const RunSettings& settings);

// The call line is written unless the post-call file, trimmed, reads "?".
bool postCallWanted(const QString& postCallFile);

struct BatchFiles {
    QStringList opti;
    QStringList modcall;
    QStringList pstcall;
};

BatchFiles composeBatchFiles(const StepRow& row, const RunSettings& settings);

// Writes the three files into the settings' working directory, tmp_opti.bat first.
void writeBatchFiles(const BatchFiles& files, const QString& workingDirectory);

} // namespace run
