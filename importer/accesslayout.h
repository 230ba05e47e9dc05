#pragma once

#include <QByteArray>
#include <QSet>
#include <QString>

#include <mdbtools.h>

#include <memory>

// Checks of an Access file's own bookkeeping, read page by page before libmdb
// walks the same structures: a table's definition pages, the page map that
// lists its data pages, the row table of each of those pages, and the row
// count its definition keeps. libmdb trusts all of these; on a damaged file it
// skips or repeats rows without a word, or reads past the end of the file.
namespace importer {

// Throws common::Error of kind Damaged with "the Access file is damaged: <what>".
[[noreturn]] void throwDamaged(const QString& what);

struct TableLayout {
    quint32 definitionPage = 0;
    int columns = 0;
    qint64 rows = 0;         // the definition's row count, which its pages agree with
    QSet<quint32> dataPages; // the pages of its map that hold its rows
};

class AccessLayout {
public:
    // `mdb` is an open file of `fileSize` bytes; pages are read through a
    // handle of their own, so libmdb's current page stays where it is.
    AccessLayout(MdbHandle* mdb, qint64 fileSize);
    ~AccessLayout();

    // Checks the table whose definition starts on `definitionPage`; `label`
    // names it in messages ("table sites"). Throws on any disagreement.
    TableLayout table(quint32 definitionPage, const QString& label);

    // Checks a long text or OLE value before libmdb follows it: `field` is
    // the value's `size` bytes in its row, starting with the 12-byte header
    // that gives its length and where its pages are. Its pieces must be
    // there, each once, and add up to its length.
    void checkLongValue(const unsigned char* field, int size, const QString& label);

private:
    struct Rows;
    QByteArray page(quint32 number);
    bool readRows(const QByteArray& page, Rows* rows) const;
    QByteArray rowAt(quint32 pageRow, const QString& label, const QString& what);

    struct HandleCloser {
        void operator()(MdbHandle* mdb) const { mdb_close(mdb); }
    };
    std::unique_ptr<MdbHandle, HandleCloser> m_handle;
    const MdbFormatConstants* m_fmt;
    int m_pageSize;
    bool m_jet3;
    quint32 m_pages = 0;
};

} // namespace importer
