// Program arguments (one per input line) through the key parser.
#include "app/commandline.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const app::CommandLine keys = app::parseCommandLine(text.split(QLatin1Char('\n')));
    app::folderOf(keys.database);
    return 0;
}
