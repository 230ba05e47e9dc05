/*
 * Compares the 15 bytes after a file's first four; a shorter head is no match.
 */
#include "common/accessheader.h"

namespace common {

bool isAccessHeader(const QByteArray& head)
{
    if (head.size() < kAccessHeaderSize)
        return false;
    const QByteArray signature = head.mid(4, 15);
    return signature == "Standard Jet DB" || signature == "Standard ACE DB";
}

} // namespace common
