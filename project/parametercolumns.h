#pragma once

#include <QString>
#include <QStringList>

// The optional columns of master_int and parm_int that say how a parameter is
// searched: its scale, a tie to another parameter, and what is known of it
// beforehand. Staging copies those master_int has; a project without them runs
// as before.
namespace project {

inline const QString transformColumn = QStringLiteral("TRANSFORM");
inline const QString tiedColumn = QStringLiteral("TIED");
inline const QString priorColumn = QStringLiteral("PRIOR");
inline const QString priorSdColumn = QStringLiteral("PRIOR_SD");

// TRANSFORM's values; an empty one means none.
inline const QString transformNone = QStringLiteral("none");
inline const QString transformLog = QStringLiteral("log");

// The four columns in the order they are staged.
QStringList parameterOptionColumns();

// Those of the four that `columns` holds (any case), spelt as above.
QStringList presentOptionColumns(const QStringList& columns);

// ALTER TABLE parm_int for each option column master_int has and parm_int
// lacks, nullable; empty when there is none to add.
QStringList addOptionColumnStatements(const QStringList& masterIntColumns, const QStringList& parmIntColumns);

// The one log line for the columns those statements add.
QString addedOptionColumnsLine(const QStringList& statements, const QStringList& masterIntColumns,
                               const QStringList& parmIntColumns);

} // namespace project
