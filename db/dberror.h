#pragma once

#include <QString>
#include <stdexcept>

namespace db {

// Every failure of the data layer; what() carries the engine's (or our) message.
class DbError : public std::runtime_error {
public:
    explicit DbError(const QString& message) : std::runtime_error(message.toStdString()) {}
    QString message() const { return QString::fromStdString(what()); }
};

} // namespace db
