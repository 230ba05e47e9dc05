#pragma once

#include <QByteArray>

namespace common {

// Bytes to read from the start of a file to know an Access database by its header.
constexpr int kAccessHeaderSize = 19;

// Whether the first bytes of a file are those of a Jet (.mdb) or ACE (.accdb)
// database: "Standard Jet DB" or "Standard ACE DB" at offset 4.
bool isAccessHeader(const QByteArray& head);

} // namespace common
