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
    return QStringLiteral(" UPDATE %1 SET %2  WHERE %3=%4")
        .arg(db::quoteIdentifier(table), assignment, n::trtmntId, QString::number(trtmntId));
}

QString stateIs(int code, const QString& separator = QStringLiteral(" = "))
{
    return n::state + separator + QString::number(code);
}

void execute(db::Query& interf, const QString& text)
{
    interf.clearSql();
    interf.addSql(text);
    interf.execSql();
}

// Walks trtLst from its first row, k counting from 0, as the buttons do.
template<typename Step>
void eachRow(db::Query& trtLst, Step step)
{
    trtLst.open();
    trtLst.first();
    for (int k = 0; !trtLst.eof(); ++k) {
        step(k, trtLst.asInteger(n::trtmntId));
        trtLst.next();
    }
    trtLst.close();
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
    return QStringLiteral("select * from ") + quotedTable + QStringLiteral(" order by ")
        + quotedTable + u'.' + db::quoteIdentifier(field);
}

QString entryText(const QString& trtmntId, const QString& trtmnt)
{
    return trtmntId + QStringLiteral(": ") + trtmnt;
}

qlonglong treatmentId(const QString& entry)
{
    const qsizetype colon = entry.indexOf(u':');
    const QString head = colon < 0 ? QString() : entry.left(colon);
    bool ok = false;
    const qlonglong id = head.trimmed().toLongLong(&ok);
    if (!ok)
        throw std::invalid_argument(
            QStringLiteral("'%1' is not a valid integer value").arg(head).toStdString());
    return id;
}

void loadTreatments(db::Query& trtLst, const QString& table, const QString& field, MarkList& list)
{
    trtLst.close();
    trtLst.setSql(treatmentListStatement(table, field));
    trtLst.open();
    trtLst.first();
    list.clear();
    trtLst.first();
    while (!trtLst.eof()) {
        list.append(entryText(trtLst.asString(n::trtmntId), trtLst.asString(n::trtmnt)),
                    trtLst.asInteger(n::state) == n::stateSkipped);
        trtLst.next();
    }
    trtLst.close();
}

void saveMark(db::Query& interf, const QString& table, const QString& entry, bool checked)
{
    const qlonglong id = treatmentId(entry);
    execute(interf, checked ? skipStatement(table, id) : releaseStatement(table, id));
}

void markAll(db::Query& trtLst, db::Query& interf, const QString& table, MarkList& list)
{
    eachRow(trtLst, [&](int k, qlonglong id) {
        list.setChecked(k, true);
        execute(interf, skipStatement(table, id));
    });
}

void markNone(db::Query& trtLst, db::Query& interf, const QString& table, MarkList& list)
{
    eachRow(trtLst, [&](int k, qlonglong id) {
        list.setChecked(k, false);
        execute(interf, releaseForNoneStatement(table, id));
    });
}

void invertMarks(db::Query& trtLst, db::Query& interf, const QString& table, MarkList& list)
{
    eachRow(trtLst, [&](int k, qlonglong id) {
        list.setChecked(k, !list.checked(k));
        execute(interf, list.checked(k) ? skipStatement(table, id) : releaseStatement(table, id));
    });
}

} // namespace exclusion
