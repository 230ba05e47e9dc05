#include "common/workercount.h"

#include <QRegularExpression>

namespace common {

int parseWorkers(const QString& value, QString* problem)
{
    const QString v = value.trimmed();
    bool ok = false;
    const int n = v.toInt(&ok);
    if (ok && n >= 1 && n <= maxWorkers)
        return n;
    // Digits beyond an int's range are too many all the same.
    static const QRegularExpression digits(QStringLiteral("^\\+?[0-9]+$"));
    if ((ok && n > maxWorkers) || (!ok && digits.match(v).hasMatch()))
        *problem = QStringLiteral("WORKERS=%1 is too many: a fit makes at most %2 model runs at once")
                       .arg(v, QString::number(maxWorkers));
    else
        *problem = QStringLiteral("WORKERS=%1: the number of model runs a fit makes at once must be a whole number "
                                  "from 1 to %2")
                       .arg(value, QString::number(maxWorkers)); // one pass: a "%1" in it stays
    return 0;
}

} // namespace common
