/*
 * Fills the check list of master rows and writes its marks back as state codes. loadTreatments
 * leaves its statement in treatmentQuery; the three button functions reopen it and match entries
 * to rows by position, so loadTreatments has to come first, with the same table and list. saveMark
 * walks nothing and takes the identifier from the entry's text. Updates run through
 * statementQuery, a separate query, because treatmentQuery is still open during a walk.
 */
#include "exclusion/exclusion.h"

#include "db/connection.h"
#include "project/names.h"
#include "db/query.h"

#include <stdexcept>

namespace exclusion {

namespace {

namespace n = project::names;

// The mark statements: the state of every master row of one treatment. The
// spacing is the program's own ("state =0" for the "none" button), kept so
// that the statements read as they always have.
QString markStatement(const QString& table, const QString& assignment, qlonglong trtmntId)
{
    // All values go in through one arg() call, so a "%2" inside a table name is not taken for a
    // placeholder. The match is on the treatment identifier, so rows that share it change
    // together.
    return QStringLiteral(" UPDATE %1 SET %2  WHERE %3=%4")
        .arg(db::quoteIdentifier(table), assignment, n::trtmntId, QString::number(trtmntId));
}

QString stateIs(int code, const QString& separator = QStringLiteral(" = "))
{
    return n::state + separator + QString::number(code);
}

void execute(db::Query& statementQuery, const QString& text)
{
    statementQuery.clearSql();
    statementQuery.addSql(text);
    statementQuery.execSql();
}

// Walks treatmentQuery from its first row, k counting from 0, as the buttons do.
template<typename Step> void eachRow(db::Query& treatmentQuery, Step step)
{
    treatmentQuery.open();
    treatmentQuery.first();
    // k advances together with the query, which is what ties it to the list entry; skipping a row
    // here would shift the marks after it onto other treatments.
    for (int k = 0; !treatmentQuery.eof(); ++k) {
        step(k, treatmentQuery.asInteger(n::trtmntId));
        treatmentQuery.next();
    }
    treatmentQuery.close();
}

} // namespace

QString indexErrorText(int k)
{
    return QStringLiteral("List index out of bounds (%1)").arg(k);
}

QString skipStatement(const QString& table, qlonglong trtmntId)
{
    return markStatement(table, stateIs(n::stateSkipped), trtmntId);
}

QString releaseStatement(const QString& table, qlonglong trtmntId)
{
    return markStatement(table, stateIs(n::stateIdle), trtmntId);
}

QString releaseForNoneStatement(const QString& table, qlonglong trtmntId)
{
    return markStatement(table, stateIs(n::stateIdle, QStringLiteral(" =")), trtmntId);
}

QString treatmentListStatement(const QString& table, const QString& field)
{
    const QString quotedTable = db::quoteIdentifier(table);
    return QStringLiteral("select * from ") + quotedTable + QStringLiteral(" order by ") + quotedTable + u'.'
        + db::quoteIdentifier(field);
}

QString entryText(const QString& trtmntId, const QString& trtmnt)
{
    return trtmntId + QStringLiteral(": ") + trtmnt;
}

qlonglong treatmentId(const QString& entry)
{
    // Only the first colon splits, so "12: dose: high" gives 12 although the name has a colon too.
    // Without a colon the head is empty, fails to convert and ends in the exception.
    const qsizetype colon = entry.indexOf(u':');
    const QString head = colon < 0 ? QString() : entry.left(colon);
    bool ok = false;
    const qlonglong id = head.trimmed().toLongLong(&ok);
    if (!ok)
        throw std::invalid_argument(QStringLiteral("'%1' is not a valid integer value").arg(head).toStdString());
    return id;
}

void loadTreatments(db::Query& treatmentQuery, const QString& table, const QString& field, MarkList& list)
{
    treatmentQuery.close();
    treatmentQuery.setSql(treatmentListStatement(table, field));
    treatmentQuery.open();
    treatmentQuery.first();
    // The list is emptied only after the new statement has opened, so an error thrown by open()
    // leaves the old entries in place.
    list.clear();
    treatmentQuery.first();
    while (!treatmentQuery.eof()) {
        // Only the skipped code ticks an entry. A row in another state shows unticked, and a later
        // release writes the idle code over whatever state it had.
        list.append(entryText(treatmentQuery.asString(n::trtmntId), treatmentQuery.asString(n::trtmnt)),
                    treatmentQuery.asInteger(n::state) == n::stateSkipped);
        treatmentQuery.next();
    }
    treatmentQuery.close();
}

void saveMark(db::Query& statementQuery, const QString& table, const QString& entry, bool checked)
{
    const qlonglong id = treatmentId(entry);
    execute(statementQuery, checked ? skipStatement(table, id) : releaseStatement(table, id));
}

void markAll(db::Query& treatmentQuery, db::Query& statementQuery, const QString& table, MarkList& list)
{
    eachRow(treatmentQuery, [&](int k, qlonglong id) {
        // The entry is set before the row is written: if the table has gained rows since the list
        // was filled, setChecked throws for the missing entry and that row's state stays as it
        // was, while the rows before it are already marked.
        list.setChecked(k, true);
        execute(statementQuery, skipStatement(table, id));
    });
}

void markNone(db::Query& treatmentQuery, db::Query& statementQuery, const QString& table, MarkList& list)
{
    eachRow(treatmentQuery, [&](int k, qlonglong id) {
        list.setChecked(k, false);
        execute(statementQuery, releaseForNoneStatement(table, id));
    });
}

void invertMarks(db::Query& treatmentQuery, db::Query& statementQuery, const QString& table, MarkList& list)
{
    eachRow(treatmentQuery, [&](int k, qlonglong id) {
        // The mark is flipped first and the next line reads it back, so the new mark picks the
        // statement: an entry that was ticked is now off and its treatment is released.
        list.setChecked(k, !list.checked(k));
        execute(statementQuery, list.checked(k) ? skipStatement(table, id) : releaseStatement(table, id));
    });
}

} // namespace exclusion
