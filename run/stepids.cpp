/*
 * Checks the step IDs of the rows to be run and words the result as a message. stepIdProblems()
 * first gathers, in one pass over the rows, how often each ID occurs and whether a condition takes
 * it outside a literal, then sorts the offending IDs into two lists. offence() turns each list
 * that is not empty into a sentence, using shownId() and firstFew().
 */
#include "run/stepids.h"

#include "run/substitution.h"

#include <QHash>
#include <QSet>
#include <QStringList>

namespace run {

QString firstFew(const QStringList& items, int shown)
{
    QString text = QStringList(items.mid(0, shown)).join(QStringLiteral(", "));
    if (items.size() > shown)
        text += QStringLiteral(", …");
    return text;
}

QString shownId(const QString& id)
{
    return id.isEmpty() ? QStringLiteral("(empty)") : id;
}

namespace {

// "<rule>; 2 values offend: a (1 row), b (2 rows)."
QString offence(const QString& rule, const QStringList& ids, const QHash<QString, int>& rows)
{
    QStringList named;
    for (const QString& id : ids) {
        const int count = rows.value(id);
        named << QStringLiteral("%1 (%2 %3)")
                     .arg(shownId(id), QString::number(count),
                          count == 1 ? QStringLiteral("row") : QStringLiteral("rows"));
    }
    // The number counts every offending value, while at most five are named: seven give "7 values
    // offend" and a list ending in "…".
    return QStringLiteral("%1; %2 %3: %4.")
        .arg(rule, QString::number(ids.size()),
             ids.size() == 1 ? QStringLiteral("value offends") : QStringLiteral("values offend"), firstFew(named, 5));
}

} // namespace

QString stepIdProblems(const QString& controlField, const QList<WalkedRow>& rows, const QString& symbol)
{
    QStringList order;
    QHash<QString, int> count;
    count.reserve(rows.size());
    QSet<QString> outsideLiteral;
    // Most rows share a few conditions: each is read once.
    QHash<QString, bool> takesOutside;
    for (const WalkedRow& row : rows) {
        int& seen = count[row.id];
        // The hash keeps no order, so an ID's first sighting is noted in `order`, and messages
        // name the values in row order.
        if (seen++ == 0)
            order << row.id;
        auto known = takesOutside.constFind(row.condition);
        if (known == takesOutside.cend())
            known = takesOutside.insert(row.condition, takesIdOutsideLiteral(row.condition, symbol));
        // One such row is enough to hold the ID to the number rule.
        if (*known)
            outsideLiteral.insert(row.id);
    }

    QStringList apart, notNumbers;
    for (const QString& id : std::as_const(order)) {
        // An ID goes into one list at most: "S7" in two rows is reported as a duplicate, not also
        // as no number. For rows a, b, b only b offends, shown as "b (2 rows)".
        if (id.isEmpty() || id == QLatin1String("-1") || count.value(id) > 1)
            apart << id;
        else if (outsideLiteral.contains(id) && !isPlainDecimal(id))
            notNumbers << id;
    }
    QStringList sentences;
    if (!apart.isEmpty()) {
        sentences << offence(QStringLiteral("The control field \"%1\" must hold a different value in every row to be run,"
                                            " neither empty nor -1")
                                 .arg(controlField),
                             apart, count);
    }
    if (!notNumbers.isEmpty()) {
        sentences << offence(QStringLiteral("The control field \"%1\" must hold a plain decimal number where the"
                                            " condition takes it outside an SQL literal (digits, at most one leading"
                                            " minus sign and one decimal point)")
                                 .arg(controlField),
                             notNumbers, count);
    }
    // With no sentences the join gives an empty string, which tells the caller that every ID
    // passed.
    return sentences.join(QLatin1Char(' '));
}

} // namespace run
