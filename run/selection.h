#pragma once

#include <QString>

namespace run {

// The statement that opens a master table; the name is quoted as an identifier.
QString masterTableStatement(const QString& table);

// The statement that proves master_int exists.
QString masterIntStatement();

} // namespace run
