#pragma once

#include "common/error.h"

#include <QString>

namespace db {

// Every failure of the data layer; what() carries the engine's (or our) message.
class DbError : public common::Error {
public:
    explicit DbError(const QString& message) : common::Error(message, common::Error::Kind::Database) {}
};

} // namespace db
