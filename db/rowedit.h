#pragma once

#include <QMap>
#include <QVariant>

namespace db {

class Cursor;

// Edit mode of a query: the changed fields of its current row until they are
// posted. A post writes exactly that row, found by its rowid.
class RowEdit {
public:
    bool isEditing() const { return m_editing; }
    void begin();
    void set(int field, const QVariant& value) { m_changes[field] = value; }
    // The changed value of a field, or null when the field is unchanged.
    const QVariant* changed(int field) const;
    void cancel();

    // Writes the changes to the current row of `cursor`, reads the row back and
    // leaves edit mode; without changes it only leaves edit mode. Throws when
    // the result has no rowid or the row is gone (edit mode then stays).
    void post(Cursor& cursor);

private:
    bool m_editing = false;
    QMap<int, QVariant> m_changes;
};

} // namespace db
