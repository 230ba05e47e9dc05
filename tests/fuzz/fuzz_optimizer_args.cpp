// optimizer.exe command lines, as one line and as words.
#include "optimizer/arguments.h"

#include <QByteArray>
#include <QString>
#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QString line = QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    optimizer::parseCommandLine(line);
    optimizer::parseArguments(line.split(QLatin1Char(' ')));
    return 0;
}
