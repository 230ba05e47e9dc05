#pragma once

#include <QList>
#include <QString>

namespace run {

// A master row a run will walk (state > -99), as the ID check reads it.
struct WalkedRow {
    QString id;        // the control field's value as text
    QString condition; // the row's condition, before substitution
};

// The IDs of the rows a run walks must tell the rows apart (neither empty nor
// -1, none held twice), and where a row's condition takes its ID outside an
// SQL literal, the ID must be a plain decimal number. Returns the message
// naming the offending values, for the caller to end with what became of the
// run; empty when every ID passes. quorvel checks before its first change and
// again before each step, quorvel-parallel before it slices.
QString stepIdProblems(const QString& controlField, const QList<WalkedRow>& rows, const QString& symbol);

// The first `shown` entries, then ", …" when there are more.
QString firstFew(const QStringList& items, int shown);

// An ID as messages show it: "(empty)" for an empty one.
QString shownId(const QString& id);

} // namespace run
