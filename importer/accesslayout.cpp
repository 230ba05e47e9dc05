#include "importer/accesslayout.h"
#include "importer/accessimport.h"

#include <QtEndian>

#include <vector>

namespace importer {

namespace {

// Row offsets keep flags in their top bits; libmdb skips rows flagged deleted.
constexpr int offsetMask = 0x1fff;
constexpr int deletedFlag = 0x4000;

quint16 u16(const QByteArray& b, int at)
{
    return qFromLittleEndian<quint16>(b.constData() + at);
}

quint32 u32(const QByteArray& b, int at)
{
    return qFromLittleEndian<quint32>(b.constData() + at);
}

bool bitSet(const QByteArray& b, int at, qint64 bit)
{
    return (uchar(b[at + int(bit / 8)]) >> (bit % 8)) & 1;
}

} // namespace

void throwDamaged(const QString& what)
{
    throw common::Error(common::Error::Kind::Damaged, QStringLiteral("the Access file is damaged: ") + what);
}

struct AccessLayout::Rows {
    int count = 0;
    std::vector<int> start, end;
    std::vector<bool> live;
};

AccessLayout::AccessLayout(MdbHandle* mdb, qint64 fileSize)
    : m_handle(mdb_clone_handle(mdb)),
      m_fmt(mdb->fmt),
      m_pageSize(int(mdb->fmt->pg_size)),
      m_jet3(IS_JET3(mdb))
{
    if (!m_handle)
        throw common::Error(common::Error::Kind::Unreadable, QStringLiteral("the Access file cannot be read"));
    // Jet writes whole pages only; libmdb would take the rest of a cut page
    // from whatever page it read before.
    if (fileSize % m_pageSize != 0)
        throwDamaged(QStringLiteral("it ends inside page %1 (the file is cut short)").arg(fileSize / m_pageSize));
    m_pages = quint32(std::min<qint64>(fileSize / m_pageSize, UINT32_MAX));
}

AccessLayout::~AccessLayout() = default;

// Empty beyond the end of the file.
QByteArray AccessLayout::page(quint32 number)
{
    if (number >= m_pages || mdb_read_pg(m_handle.get(), number) != m_pageSize)
        return QByteArray();
    return QByteArray(reinterpret_cast<const char*>(m_handle->pg_buf), m_pageSize);
}

// The row table of a data page: row i runs from its offset up to the offset of
// row i - 1 (the page end for row 0), rows are stored from the end of the page
// downwards, and (Jet 4 and later) the page's free space is what lies between
// the row table and the lowest row.
bool AccessLayout::readRows(const QByteArray& p, Rows* rows) const
{
    const int rco = m_fmt->row_count_offset;
    rows->count = u16(p, rco);
    const int tableEnd = rco + 2 + 2 * rows->count;
    if (tableEnd > m_pageSize)
        return false;
    rows->start.assign(rows->count, 0);
    rows->end.assign(rows->count, 0);
    rows->live.assign(rows->count, false);
    int previous = m_pageSize;
    int lowest = m_pageSize;
    for (int i = 0; i < rows->count; ++i) {
        const int raw = u16(p, rco + 2 + 2 * i);
        const int start = raw & offsetMask;
        const bool live = !(raw & deletedFlag);
        if (start < tableEnd || start > previous || (live && start == previous))
            return false;
        rows->start[i] = start;
        rows->end[i] = previous;
        rows->live[i] = live;
        previous = start;
        lowest = std::min(lowest, start);
    }
    return m_jet3 || u16(p, 2) == lowest - tableEnd;
}

// The bytes of a row given as libmdb's page-and-row number (page << 8 | row).
QByteArray AccessLayout::rowAt(quint32 pageRow, const QString& label, const QString& what)
{
    const quint32 number = pageRow >> 8;
    const int row = int(pageRow & 0xff);
    const QByteArray p = page(number);
    if (p.isEmpty())
        throwDamaged(
            QStringLiteral("%1: %2 is on page %3, beyond the end of the file").arg(label, what, QString::number(number)));
    Rows rows;
    if (uchar(p[0]) != MDB_PAGE_DATA || !readRows(p, &rows) || row >= rows.count || !rows.live[row])
        throwDamaged(QStringLiteral("%1: %2 is not where the definition says (page %3, row %4)")
                         .arg(label, what, QString::number(number), QString::number(row)));
    return p.mid(rows.start[row], rows.end[row] - rows.start[row]);
}

TableLayout AccessLayout::table(quint32 definitionPage, const QString& label)
{
    auto bad = [&](const QString& what) { throwDamaged(label + QStringLiteral(": ") + what); };
    TableLayout layout;
    layout.definitionPage = definitionPage;

    const QByteArray first = page(definitionPage);
    if (first.isEmpty())
        bad(QStringLiteral("its definition is on page %1, beyond the end of the file").arg(definitionPage));
    if (uchar(first[0]) != MDB_PAGE_TABLE)
        bad(QStringLiteral("page %1 holds no table definition").arg(definitionPage));

    // The definition may go on over further pages; each is read at most once.
    QSet<quint32> chain {definitionPage};
    for (quint32 next = u32(first, 4); next != 0;) {
        if (chain.contains(next))
            bad(QStringLiteral("its definition pages run in a circle"));
        const QByteArray p = page(next);
        if (p.isEmpty())
            bad(QStringLiteral("its definition goes on at page %1, beyond the end of the file").arg(next));
        if (uchar(p[0]) != MDB_PAGE_TABLE)
            bad(QStringLiteral("its definition goes on at page %1, which holds no table definition").arg(next));
        chain.insert(next);
        next = u32(p, 4);
    }
    // On a page of its own, a Jet 4 definition's length and the page's free
    // space fill the page.
    qint64 definitionEnd = qint64(chain.size()) * (m_pageSize - 8) + 8;
    if (!m_jet3 && chain.size() == 1) {
        const qint64 length = u32(first, 8);
        if (u16(first, 2) + length + 8 != m_pageSize)
            bad(QStringLiteral("its definition's length (%1 bytes) does not fit its page").arg(length));
        definitionEnd = length + 8;
    }
    layout.rows = u32(first, m_fmt->tab_num_rows_offset);
    layout.columns = u16(first, m_fmt->tab_num_cols_offset);
    const qint64 realIndexes = u32(first, m_fmt->tab_num_ridxs_offset);
    if (layout.columns < 1 || layout.columns >= MDB_MAX_COLS)
        bad(QStringLiteral("its definition counts %1 columns").arg(layout.columns));
    if (m_fmt->tab_cols_start_offset + realIndexes * m_fmt->tab_ridx_entry_size
            + qint64(layout.columns) * m_fmt->tab_col_entry_size
        > definitionEnd)
        bad(QStringLiteral("its %1 columns do not fit its definition").arg(layout.columns));

    // libmdb reads both maps when it opens the table, wherever they point.
    const QByteArray map = rowAt(u32(first, m_fmt->tab_usage_map_offset), label, QStringLiteral("its page map"));
    rowAt(u32(first, m_fmt->tab_free_map_offset), label, QStringLiteral("its free-space map"));

    // The map lists the table's pages: a bitmap from a first page on, or a
    // list of map pages that each cover a stretch of the file.
    QList<qint64> listed;
    auto take = [&](qint64 number) {
        if (number >= m_pages)
            bad(QStringLiteral("its page map lists page %1, beyond the end of the file (the file is cut short)").arg(number));
        listed << number;
    };
    if (map.isEmpty())
        bad(QStringLiteral("its page map is empty"));
    const int kind = uchar(map[0]);
    if (kind == 0) {
        if (map.size() < 5)
            bad(QStringLiteral("its page map is cut short"));
        const qint64 from = u32(map, 1);
        for (qint64 bit = 0; bit < qint64(map.size() - 5) * 8; ++bit)
            if (bitSet(map, 5, bit))
                take(from + bit);
    } else if (kind == 1) {
        const qint64 stretch = qint64(m_pageSize - 4) * 8;
        for (int i = 0; i < (map.size() - 1) / 4; ++i) {
            const quint32 mapPage = u32(map, 1 + 4 * i);
            if (mapPage == 0)
                continue;
            const QByteArray bits = page(mapPage);
            if (bits.isEmpty())
                bad(QStringLiteral("its page map goes on at page %1, beyond the end of the file").arg(mapPage));
            if (uchar(bits[0]) != MDB_PAGE_MAP)
                bad(QStringLiteral("its page map goes on at page %1, which holds no page map").arg(mapPage));
            for (qint64 bit = 0; bit < stretch; ++bit)
                if (bitSet(bits, 4, bit))
                    take(i * stretch + bit);
        }
    } else {
        bad(QStringLiteral("its page map is of an unknown kind (%1)").arg(kind));
    }

    // Each listed page holds rows of this table, with a row table that holds
    // together, or else its long values or indexes; its live rows add up to
    // the count.
    qint64 live = 0;
    for (qint64 number : listed) {
        const QByteArray p = page(quint32(number));
        const int type = uchar(p[0]);
        const bool own = u32(p, 4) == definitionPage;
        if (type != MDB_PAGE_DATA || !own) {
            if ((type == MDB_PAGE_DATA && p.mid(4, 4) == "LVAL")
                || ((type == MDB_PAGE_INDEX || type == MDB_PAGE_LEAF) && own))
                continue;
            bad(QStringLiteral("its page map lists page %1, which holds none of its rows").arg(number));
        }
        Rows rows;
        if (!readRows(p, &rows))
            bad(QStringLiteral("the row table of page %1 does not hold together").arg(number));
        for (bool l : rows.live)
            live += l ? 1 : 0;
        layout.dataPages.insert(quint32(number));
    }
    if (live != layout.rows)
        bad(QStringLiteral("its definition counts %1 rows, its pages hold %2").arg(layout.rows).arg(live));
    return layout;
}

void AccessLayout::checkLongValue(const unsigned char* field, int size, const QString& label)
{
    if (size < MDB_MEMO_OVERHEAD)
        throwDamaged(QStringLiteral("%1: a long value is cut short").arg(label));
    const quint32 head = qFromLittleEndian<quint32>(field);
    const qint64 length = head & 0x3fffffff;
    quint32 pageRow = qFromLittleEndian<quint32>(field + 4);
    const QString what = QStringLiteral("a long value");
    switch (head & 0xc0000000) {
    case 0x80000000: // kept in the row itself
        if (MDB_MEMO_OVERHEAD + length > size)
            throwDamaged(QStringLiteral("%1: a long value is longer than its row").arg(label));
        return;
    case 0x40000000: // one row elsewhere
        if (rowAt(pageRow, label, what).size() != length)
            throwDamaged(QStringLiteral("%1: a long value's length disagrees with its row").arg(label));
        return;
    case 0: { // rows in a chain, each starting with the next one's place
        qint64 left = length;
        QSet<quint32> seen;
        while (pageRow != 0) {
            if (seen.contains(pageRow))
                throwDamaged(QStringLiteral("%1: a long value's pieces run in a circle").arg(label));
            seen.insert(pageRow);
            const QByteArray piece = rowAt(pageRow, label, what);
            if (piece.size() <= 4 || piece.size() - 4 > left)
                throwDamaged(QStringLiteral("%1: a long value's pieces disagree with its length").arg(label));
            left -= piece.size() - 4;
            pageRow = u32(piece, 0);
        }
        if (left != 0)
            throwDamaged(QStringLiteral("%1: a long value's pieces disagree with its length").arg(label));
        return;
    }
    default:
        throwDamaged(QStringLiteral("%1: a long value is of an unknown kind").arg(label));
    }
}

} // namespace importer
