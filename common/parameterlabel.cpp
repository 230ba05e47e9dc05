#include "common/parameterlabel.h"

#include <QHash>
#include <QSet>

namespace common {

QStringList parameterLabels(const std::vector<ParameterKey>& parameters)
{
    QHash<QString, int> pnames;
    QHash<QPair<QString, QString>, int> fnamePnames;
    for (const ParameterKey& p : parameters) {
        ++pnames[p.pname];
        ++fnamePnames[{p.fname, p.pname}];
    }
    QStringList labels;
    for (const ParameterKey& p : parameters) {
        if (pnames.value(p.pname) == 1)
            labels << p.pname;
        else if (fnamePnames.value({p.fname, p.pname}) == 1)
            labels << p.fname + QLatin1Char('/') + p.pname;
        else
            labels << p.fname + QLatin1Char('/') + p.pname + QLatin1Char('#') + p.selection;
    }
    // A PNAME such as "a/k" can meet another parameter's FNAME/PNAME, and two
    // rows can share all three fields: later ones are numbered.
    QSet<QString> taken;
    for (QString& label : labels) {
        const QString base = label;
        for (int n = 2; taken.contains(label); ++n)
            label = QStringLiteral("%1 (%2)").arg(base, QString::number(n));
        taken.insert(label);
    }
    return labels;
}

} // namespace common
