#pragma once

#include "common/error.h"

namespace db {

// Every failure of the data layer is a common::Error of kind Database; its
// message is the engine's (or ours).
inline common::Error dbError(const QString& message)
{
    return common::Error(message, common::Error::Kind::Database);
}

inline bool isDbError(const common::Error& e)
{
    return e.kind() == common::Error::Kind::Database;
}

} // namespace db
