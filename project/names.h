#pragma once

#include "project/runtables.h"

#include <QString>

// Table and field names the program relies on, each defined once; statements
// are built from these. SQLite compares them without regard to case, as the
// project databases expect.
namespace project::names {

// Tables.
inline const QString masterInt = QStringLiteral("master_int");
inline const QString parmInt = QStringLiteral("parm_int");

// Fields of the master table.
inline const QString state = QStringLiteral("state");
inline const QString trtmntId = QStringLiteral("trtmnt_id");
inline const QString trtmnt = QStringLiteral("trtmnt");
inline const QString restab = QStringLiteral("restab");
inline const QString condition = QStringLiteral("condition");
inline const QString obsField = QStringLiteral("obs_field");
inline const QString varField = QStringLiteral("var_field");
inline const QString modField = QStringLiteral("mod_field");
inline const QString idxField = QStringLiteral("idx_field");
inline const QString errfunc = QStringLiteral("errfunc");

// Fields of master_int and parm_int.
inline const QString fname = QStringLiteral("FNAME");
inline const QString pname = QStringLiteral("PNAME");
inline const QString minimum = QStringLiteral("MINIMUM");
inline const QString maximum = QStringLiteral("MAXIMUM");
inline const QString ival = QStringLiteral("IVAL");
inline const QString step = QStringLiteral("STEP");
inline const QString selection = QStringLiteral("SELECTION");
inline const QString alias = QStringLiteral("alias");
inline const QString aval = QStringLiteral("AVAL");
inline const QString avalMaster = QStringLiteral("aVAL"); // as master_int's statements spell it
inline const QString error = QStringLiteral("error");

// The program's own tables: one row per run, per step, per iteration.
inline const QString& runsTable = project::runsTable;
inline const QString& stepsTable = project::stepsTable;
inline const QString& iterationsTable = project::iterationsTable;

// State codes of the master table's state field.
constexpr int stateSkipped = -99;
constexpr int stateInWork = -1;
constexpr int stateIdle = 0;

} // namespace project::names
