#pragma once

#include <QString>

// Table and field names the program relies on, each defined once; statements
// are built from these. SQLite compares them without regard to case, as the
// project databases expect.
namespace db::names {

// Tables.
inline const QString masterInt = QStringLiteral("master_int");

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

// State codes of the master table's state field.
constexpr int stateSkipped = -99;
constexpr int stateInWork = -1;
constexpr int stateIdle = 0;

} // namespace db::names
