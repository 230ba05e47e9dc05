// Program arguments (one per input line) through the key parser and back.
#include "commandline/keys.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <cstddef>
#include <cstdint>

// Empty input still gives one empty argument, because split keeps empty parts. No result is
// compared: a run fails only through a crash, an escaping exception or a sanitizer report.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    for (const auto program :
         {commandline::Program::Quorvel, commandline::Program::Parallel, commandline::Program::Report}) {
        const commandline::Values keys = commandline::parse(text.split(QLatin1Char('\n')), program);
        commandline::write(keys, program);
    }
    return 0;
}
