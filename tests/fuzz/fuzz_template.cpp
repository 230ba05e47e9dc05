// Template bytes through decoding and both substitutions.
#include "run/substitution.h"
#include "run/templatefile.h"

#include <QByteArray>
#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const QStringList lines = run::decodeTemplate(bytes);
    // The first line serves as the symbol too, so odd symbols get their turn.
    const QString symbol = lines.isEmpty() ? QStringLiteral("$P") : lines.first().left(8);
    for (const QString& line : lines) {
        run::substituteLine(line, QStringLiteral("$P"), QStringLiteral("17"));
        run::substituteLine(line, symbol, QStringLiteral("S01"));
        // Outside a literal only a plain number goes in; anything else is refused, never written.
        for (const QString& id : {QString(), QStringLiteral("-3"), line.right(8)}) {
            try {
                const QString out = run::substituteCondition(line, symbol, id);
                if (run::takesIdOutsideLiteral(line, symbol) && !run::isPlainDecimal(id))
                    __builtin_trap();
                Q_UNUSED(out);
            } catch (const common::Error&) {
                if (!run::takesIdOutsideLiteral(line, symbol) || run::isPlainDecimal(id))
                    __builtin_trap();
            }
        }
    }
    return 0;
}
