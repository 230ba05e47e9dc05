#pragma once

#include <QString>

namespace db {
class Query;
}

// Treatment exclusion: the check list of master rows and the state codes its
// marks write. Entry k of the list and row k of the treatment query are the same master
// row, because both come from the same statement in the same order.
namespace exclusion {

// The marks as the operations see them; the window adapts its check list.
class MarkList {
public:
    virtual ~MarkList() = default;
    virtual int count() const = 0;
    virtual bool checked(int k) const = 0;       // throws for an entry that does not exist
    virtual void setChecked(int k, bool on) = 0; // ditto
    virtual void clear() = 0;
    virtual void append(const QString& text, bool checked) = 0;
};

// Raised by a MarkList for an entry that does not exist.
QString indexErrorText(int k);

// The three statements; the table name is quoted here.
QString skipStatement(const QString& table, qlonglong trtmntId);
QString releaseStatement(const QString& table, qlonglong trtmntId);
QString releaseForNoneStatement(const QString& table, qlonglong trtmntId);

// The treatment query's statement: the master table ordered by the control field. The
// field is qualified by the table so that SQLite rejects an unknown field
// instead of reading a double-quoted name as a string constant.
QString treatmentListStatement(const QString& table, const QString& field);

// An entry of the list: "trtmnt_id: trtmnt".
QString entryText(const QString& trtmntId, const QString& trtmnt);

// The treatment identifier of an entry: the text before its first ":", read as
// an integer. Throws std::invalid_argument when there is none.
qlonglong treatmentId(const QString& entry);

// Control field choice: fills `list` from the master table ordered by `field`,
// one entry per row, checked where state is -99. Leaves the statement in treatmentQuery.
void loadTreatments(db::Query& treatmentQuery, const QString& table, const QString& field, MarkList& list);

// One entry's mark, written for every row of its treatment.
void saveMark(db::Query& statementQuery, const QString& table, const QString& entry, bool checked);

// The three buttons. Each reopens treatmentQuery with the statement the control field
// choice left there and pairs entry k with row k.
void markAll(db::Query& treatmentQuery, db::Query& statementQuery, const QString& table, MarkList& list);
void markNone(db::Query& treatmentQuery, db::Query& statementQuery, const QString& table, MarkList& list);
void invertMarks(db::Query& treatmentQuery, db::Query& statementQuery, const QString& table, MarkList& list);

} // namespace exclusion
