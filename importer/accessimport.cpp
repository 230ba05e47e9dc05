#include "importer/accessimport.h"
#include "importer/accesslayout.h"
#include "importer/accessvalue.h"

#include "common/accessheader.h"
#include "common/sqlidentifier.h"
#include "project/database.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QTemporaryFile>
#include <QtEndian>

#include <mdbtools.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

namespace importer {

namespace {

QString nativePath(const QString& path)
{
    return QDir::toNativeSeparators(path);
}

bool hasAccessSuffix(const QString& path)
{
    const QString suffix = QFileInfo(path).suffix().toLower();
    return suffix == QLatin1String("mdb") || suffix == QLatin1String("accdb");
}

// Access names hold at least one character and no control characters.
bool isAccessName(const QString& name)
{
    return !name.isEmpty() && std::none_of(name.begin(), name.end(), [](QChar c) { return c.unicode() < 0x20; });
}

// The 15 bytes at offset 4 of every Jet (.mdb) and ACE (.accdb) file.
bool hasAccessHeader(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    return common::isAccessHeader(file.read(common::kAccessHeaderSize));
}

using common::quoteIdentifier;

// ---------------------------------------------------------------- source

struct MdbHandleCloser {
    void operator()(MdbHandle* mdb) const { mdb_close(mdb); }
};
using MdbPtr = std::unique_ptr<MdbHandle, MdbHandleCloser>;

struct TableDefFree {
    void operator()(MdbTableDef* table) const { mdb_free_tabledef(table); }
};
using TablePtr = std::unique_ptr<MdbTableDef, TableDefFree>;

// libmdb converts text into the charset named by MDBICONV when that is set
// (it reads the variable whenever it sets up its converters); the project
// needs UTF-8 whatever the environment says.
void ensureUtf8Text(MdbHandle* mdb)
{
    if (qstricmp(mdb_target_charset(mdb), "UTF-8") == 0)
        return;
    const QByteArray saved = qgetenv("MDBICONV");
    mdb_iconv_close(mdb);
    qputenv("MDBICONV", "UTF-8");
    mdb_iconv_init(mdb);
    if (saved.isNull())
        qunsetenv("MDBICONV");
    else
        qputenv("MDBICONV", saved);
}

// The open file, with the checks of its own bookkeeping.
struct Source {
    MdbPtr mdb;
    std::unique_ptr<AccessLayout> layout;
};

// libmdb keeps the catalogue as the table on page 2.
constexpr quint32 catalogueDefinitionPage = 2;

// The version byte of a "Standard Jet DB" file (Jet 3 or 4 only; later
// versions say "Standard ACE DB"); -1 for other files.
int jetVersion(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray head = file.read(0x15);
    return head.size() == 0x15 && head.mid(4, 15) == "Standard Jet DB" ? uchar(head[0x14]) : -1;
}

// A file named as an Access file, made of whole Jet pages (2 or 4 KB), whose
// page 2 holds the catalogue's definition: an Access file whose header page
// was lost.
bool looksLikeAccessPages(const QString& path)
{
    if (!hasAccessSuffix(path))
        return false;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    for (qint64 pageSize : {2048, 4096}) {
        char kind[2];
        if (file.size() >= 3 * pageSize && file.size() % pageSize == 0 && file.seek(2 * pageSize)
            && file.read(kind, 2) == 2 && kind[0] == MDB_PAGE_TABLE && kind[1] == 1)
            return true;
    }
    return false;
}

Source openSource(const QString& source)
{
    const QFileInfo info(source);
    if (!info.exists())
        throw common::Error(common::Error::Kind::Unreadable, QStringLiteral("%1: no such file").arg(nativePath(source)));
    if (!info.isFile() || !info.isReadable() || !QFile(source).open(QIODevice::ReadOnly))
        throw common::Error(common::Error::Kind::Unreadable,
                            QStringLiteral("%1: the file cannot be read").arg(nativePath(source)));
    if (!hasAccessHeader(source) && looksLikeAccessPages(source))
        throwDamaged(QStringLiteral("its first page does not mark it as an Access database"));
    if (!hasAccessHeader(source))
        throw common::Error(common::Error::Kind::NotAccessFile,
                            QStringLiteral("%1 is not an Access database file").arg(nativePath(source)));
    // MDB_NOFLAGS opens the file for reading only.
    MdbPtr mdb(mdb_open(QFile::encodeName(source).constData(), MDB_NOFLAGS));
    if (!mdb && jetVersion(source) > MDB_VER_JET4)
        throwDamaged(QStringLiteral("its first page says Jet but names version %1").arg(jetVersion(source)));
    if (!mdb)
        throw common::Error(common::Error::Kind::Unreadable,
                            QStringLiteral("%1: the Access database cannot be opened").arg(nativePath(source)));
    ensureUtf8Text(mdb.get());
    auto layout = std::make_unique<AccessLayout>(mdb.get(), info.size());
    const TableLayout catalogue = layout->table(catalogueDefinitionPage, QStringLiteral("the catalogue"));
    if (!mdb_read_catalog(mdb.get(), MDB_ANY))
        throwDamaged(QStringLiteral("the catalogue cannot be read"));
    if (mdb->num_catalog != catalogue.rows)
        throwDamaged(
            QStringLiteral("the catalogue counts %1 objects, %2 could be read").arg(catalogue.rows).arg(mdb->num_catalog));
    // Booleans arrive through libmdb's binding; numbers keep it simple.
    mdb_set_boolean_fmt_numbers(mdb.get());
    return {std::move(mdb), std::move(layout)};
}

enum class Kind {
    Integer,
    Byte,
    Bool,
    Single,
    Double,
    Money,
    Numeric,
    Date,
    Text,
    Memo,
    Bytes,
    Ole
};

struct Column {
    MdbColumn* mdb = nullptr;
    QString name;
    Kind kind = Kind::Text;
    bool exactText = false;       // Money/Numeric column kept as decimal text
    std::vector<char> boolBuffer; // bound value of a Boolean column
    int boolLength = 0;
};

QString sqliteType(const Column& c)
{
    switch (c.kind) {
    case Kind::Integer:
    case Kind::Byte:
    case Kind::Bool:
        return QStringLiteral("INTEGER");
    case Kind::Single:
    case Kind::Double:
        return QStringLiteral("REAL");
    case Kind::Money:
    case Kind::Numeric:
        return c.exactText ? QStringLiteral("TEXT") : QStringLiteral("REAL");
    case Kind::Date:
    case Kind::Text:
    case Kind::Memo:
        return QStringLiteral("TEXT");
    case Kind::Bytes:
    case Kind::Ole:
        return QStringLiteral("BLOB");
    }
    return QStringLiteral("BLOB");
}

bool kindFor(int mdbType, Kind* kind)
{
    switch (mdbType) {
    case MDB_BOOL:
        *kind = Kind::Bool;
        return true;
    case MDB_BYTE:
        *kind = Kind::Byte;
        return true;
    case MDB_INT:
    case MDB_LONGINT:
        *kind = Kind::Integer;
        return true;
    case MDB_FLOAT:
        *kind = Kind::Single;
        return true;
    case MDB_DOUBLE:
        *kind = Kind::Double;
        return true;
    case MDB_MONEY:
        *kind = Kind::Money;
        return true;
    case MDB_NUMERIC:
        *kind = Kind::Numeric;
        return true;
    case MDB_DATETIME:
        *kind = Kind::Date;
        return true;
    case MDB_TEXT:
        *kind = Kind::Text;
        return true;
    case MDB_MEMO:
        *kind = Kind::Memo;
        return true;
    case MDB_BINARY:
    case MDB_REPID:
        *kind = Kind::Bytes;
        return true;
    case MDB_OLE:
        *kind = Kind::Ole;
        return true;
    default:
        return false;
    }
}

// One user table being read row by row. Values are taken from the raw row
// (libmdb's text forms of numbers are rounded), except text, which libmdb
// decompresses and converts, and Booleans, which live in the null mask.
class TableReader {
public:
    // `layout` is what the file's own bookkeeping says of the table, checked.
    TableReader(MdbHandle* mdb, MdbCatalogEntry* entry, AccessLayout* file, const TableLayout& layout,
                const QString& source)
        : m_mdb(mdb),
          m_file(file),
          m_layout(layout),
          m_name(QString::fromUtf8(entry->object_name))
    {
        m_table.reset(mdb_read_table(entry));
        if (!m_table || !mdb_read_columns(m_table.get()))
            fail(QStringLiteral("its definition cannot be read"));
        if (int(m_table->num_cols) != m_layout.columns || int(m_table->num_rows) != m_layout.rows)
            fail(QStringLiteral("libmdb reads other counts from its definition"));
        m_columns.resize(m_table->num_cols);
        QSet<QString> names;
        std::vector<bool> numbers(m_table->num_cols, false);
        for (unsigned i = 0; i < m_table->num_cols; ++i) {
            Column& c = m_columns[i];
            c.mdb = static_cast<MdbColumn*>(g_ptr_array_index(m_table->columns, i));
            c.name = QString::fromUtf8(c.mdb->name);
            // Access gives every column a name of its own and a place in the row.
            if (!isAccessName(c.name))
                fail(QStringLiteral("a column's name holds characters Access does not allow (\"%1\")").arg(c.name));
            if (names.contains(c.name.toCaseFolded()))
                fail(QStringLiteral("two columns are named \"%1\"").arg(c.name));
            names.insert(c.name.toCaseFolded());
            if (c.mdb->col_num < 0 || c.mdb->col_num >= int(numbers.size()) || numbers[c.mdb->col_num])
                fail(QStringLiteral("column %1 has no place of its own in the row").arg(c.name));
            numbers[c.mdb->col_num] = true;
            if (!kindFor(c.mdb->col_type, &c.kind))
                throw common::Error(common::Error::Kind::Unreadable,
                                    QStringLiteral("%1: column %2 of table %3 has an Access type (%4) "
                                                   "that cannot be converted")
                                        .arg(nativePath(source), c.name, m_name, QString::number(c.mdb->col_type)));
            if (c.kind == Kind::Bool) {
                c.boolBuffer.assign(256, '\0');
                mdb_bind_column(m_table.get(), int(i) + 1, c.boolBuffer.data(), &c.boolLength);
            }
        }
        m_fields.resize(std::max<size_t>(MDB_MAX_COLS, m_table->num_cols));
    }

    const QString& name() const { return m_name; }
    std::vector<Column>& columns() { return m_columns; }
    qint64 expectedRows() const { return m_layout.rows; }

    void rewind()
    {
        mdb_rewind_table(m_table.get());
        m_seen.clear();
    }

    // Moves to the next row; false at the end. libmdb's walk must meet each
    // row its pages hold exactly once.
    bool next()
    {
        if (!mdb_fetch_row(m_table.get())) {
            if (m_seen.size() != m_layout.rows)
                fail(QStringLiteral("%1 of its %2 rows could be read").arg(m_seen.size()).arg(m_layout.rows));
            return false;
        }
        const quint32 page = m_table->cur_phys_pg;
        const int row = int(m_table->cur_row) - 1;
        if (!m_layout.dataPages.contains(page))
            fail(QStringLiteral("a row was read from page %1, which its page map does not list").arg(page));
        const quint64 where = quint64(page) << 16 | quint64(row & 0xffff);
        if (m_seen.contains(where))
            fail(QStringLiteral("row %1 of page %2 was read twice").arg(row).arg(page));
        m_seen.insert(where);
        if (m_seen.size() > m_layout.rows)
            fail(QStringLiteral("more rows were read than its definition counts (%1)").arg(m_layout.rows));
        int start = 0;
        size_t length = 0;
        if (mdb_find_row(m_mdb, row, &start, &length) != 0 || length == 0)
            fail(QStringLiteral("a row cannot be located"));
        const int count = mdb_crack_row(m_table.get(), start, length, m_fields.data());
        if (count != int(m_table->num_cols))
            fail(QStringLiteral("a row cannot be read"));
        // Cracked fields come in stored order; colnum says which column each is.
        m_byColumn.assign(m_columns.size(), nullptr);
        for (int i = 0; i < count; ++i) {
            const int col = m_fields[i].colnum;
            if (col >= 0 && col < int(m_columns.size()))
                m_byColumn[col] = &m_fields[i];
        }
        if (std::find(m_byColumn.begin(), m_byColumn.end(), nullptr) != m_byColumn.end())
            fail(QStringLiteral("a row does not match its columns"));
        return true;
    }

    bool isNull(int col) const
    {
        // A Boolean's null bit is its value; Access has no null Booleans.
        return m_columns[col].kind != Kind::Bool && m_byColumn[col]->is_null;
    }

    const unsigned char* raw(int col, int size) const
    {
        const MdbField* f = m_byColumn[col];
        if (f->siz < size || f->start < 0 || f->start + size > int(sizeof m_mdb->pg_buf))
            fail(QStringLiteral("column %1 holds a value of the wrong size").arg(m_columns[col].name));
        return m_mdb->pg_buf + f->start;
    }

    qint64 integer(int col) const
    {
        switch (m_columns[col].mdb->col_type) {
        case MDB_BYTE:
            return *raw(col, 1);
        case MDB_INT:
            return qFromLittleEndian<qint16>(raw(col, 2));
        default:
            return qFromLittleEndian<qint32>(raw(col, 4));
        }
    }

    bool boolean(int col) const
    {
        return qstrcmp(m_columns[col].boolBuffer.data(), "0") != 0 && m_columns[col].boolBuffer[0] != '\0';
    }

    double real(int col) const
    {
        if (m_columns[col].kind == Kind::Single)
            return singleAsDouble(qFromLittleEndian<float>(raw(col, 4)));
        return qFromLittleEndian<double>(raw(col, 8));
    }

    QString decimal(int col) const
    {
        if (m_columns[col].kind == Kind::Money)
            return moneyText(qFromLittleEndian<qint64>(raw(col, 8)));
        return numericText(raw(col, 17), m_columns[col].mdb->col_scale);
    }

    QString date(int col) const
    {
        const QString text = accessDateText(qFromLittleEndian<double>(raw(col, 8)));
        if (text.isEmpty())
            fail(QStringLiteral("column %1 holds a date outside the years 1 to 9999").arg(m_columns[col].name));
        return text;
    }

    QByteArray text(int col) const
    {
        const MdbField* f = m_byColumn[col];
        if (f->siz <= 0)
            return QByteArray("");
        // libmdb converts into a buffer of its bind size: make room for the
        // whole value (UTF-8 needs at most twice the stored bytes). Nothing
        // else bound depends on that size.
        size_t stored = size_t(f->siz);
        if (m_columns[col].kind == Kind::Memo) {
            checkLongValue(col);
            stored = qFromLittleEndian<quint32>(raw(col, MDB_MEMO_OVERHEAD)) & 0x3fffffff;
        }
        mdb_set_bind_size(m_mdb, std::max<size_t>(MDB_BIND_SIZE, stored * 2 + 64));
        char* converted = mdb_col_to_string(m_mdb, m_mdb->pg_buf, f->start, m_columns[col].mdb->col_type, f->siz);
        if (!converted)
            fail(QStringLiteral("column %1 cannot be read").arg(m_columns[col].name));
        const QByteArray value(converted);
        g_free(converted);
        if (size_t(value.size()) + 1 >= m_mdb->bind_size)
            fail(QStringLiteral("column %1 holds a text too long to read in full").arg(m_columns[col].name));
        return value;
    }

    QByteArray bytes(int col) const
    {
        const MdbField* f = m_byColumn[col];
        if (m_columns[col].kind == Kind::Bytes)
            return f->siz > 0 ? QByteArray(reinterpret_cast<const char*>(raw(col, f->siz)), f->siz) : QByteArray("");
        if (f->siz < MDB_MEMO_OVERHEAD)
            return QByteArray("");
        checkLongValue(col);
        // libmdb follows an OLE value's pages through the column's bound buffer,
        // which must start with the value's header; it is bound only for this call.
        Column& c = const_cast<Column&>(m_columns[col]);
        mdb_set_bind_size(m_mdb, MDB_BIND_SIZE);
        std::vector<char> buffer(std::max<size_t>(m_mdb->bind_size, 4 * MDB_PGSIZE), '\0');
        std::memcpy(buffer.data(), raw(col, MDB_MEMO_OVERHEAD), MDB_MEMO_OVERHEAD);
        c.mdb->bind_ptr = buffer.data();
        c.mdb->cur_value_start = f->start;
        c.mdb->cur_value_len = f->siz;
        size_t size = 0;
        void* data = mdb_ole_read_full(m_mdb, c.mdb, &size);
        c.mdb->bind_ptr = nullptr;
        if (!data)
            fail(QStringLiteral("column %1 cannot be read").arg(c.name));
        const QByteArray value(static_cast<const char*>(data), qsizetype(size));
        free(data);
        return value.isNull() ? QByteArray("") : value;
    }

private:
    // libmdb follows a long value's pages as far as they lead.
    void checkLongValue(int col) const
    {
        const MdbField* f = m_byColumn[col];
        m_file->checkLongValue(raw(col, MDB_MEMO_OVERHEAD), f->siz,
                               QStringLiteral("table %1: column %2").arg(m_name, m_columns[col].name));
    }

    // What the reader meets on a sound file never fails.
    [[noreturn]] void fail(const QString& what) const
    {
        throwDamaged(QStringLiteral("table %1: %2").arg(m_name, what));
    }

    MdbHandle* m_mdb;
    AccessLayout* m_file;
    TableLayout m_layout;
    TablePtr m_table;
    QString m_name;
    QSet<quint64> m_seen; // page and row of each row read since the last rewind
    std::vector<Column> m_columns;
    std::vector<MdbField> m_fields;
    std::vector<MdbField*> m_byColumn;
};

// ---------------------------------------------------------------- target

class SqliteWriter {
public:
    explicit SqliteWriter(const QString& path)
    {
        guarded(QStringLiteral("cannot open"),
                [&] { m_db = std::make_unique<project::Database>(path, project::Database::Mode::ReadWrite); });
        // The rollback journal stays in memory: a failed conversion deletes the
        // whole file anyway, and savepoints still work.
        exec(QStringLiteral("PRAGMA journal_mode=MEMORY"));
        exec(QStringLiteral("PRAGMA application_id=%1").arg(quorvelApplicationId));
        exec(QStringLiteral("PRAGMA user_version=%1").arg(quorvelImportFormat));
    }

    void exec(const QString& sql)
    {
        guarded(sql, [&] { m_db->exec(sql); });
    }

    void prepare(const QString& sql)
    {
        m_insert.reset();
        guarded(sql, [&] { m_insert = std::make_unique<project::Statement>(*m_db, sql); });
    }

    void bindNull(int i)
    {
        guarded(bindLabel(), [&] { m_insert->bindNull(i); });
    }
    void bindInt(int i, qint64 v)
    {
        guarded(bindLabel(), [&] { m_insert->bind(i, v); });
    }
    void bindReal(int i, double v)
    {
        guarded(bindLabel(), [&] { m_insert->bindReal(i, v); });
    }
    void bindText(int i, const QByteArray& utf8)
    {
        guarded(bindLabel(), [&] { m_insert->bindText(i, utf8); });
    }
    void bindBlob(int i, const QByteArray& data)
    {
        guarded(bindLabel(), [&] { m_insert->bindBlob(i, data); });
    }
    void step()
    {
        guarded(QStringLiteral("insert"), [&] { m_insert->step(); });
        m_insert->reset();
    }

    void close()
    {
        m_insert.reset();
        m_db.reset();
    }

private:
    static QString bindLabel() { return QStringLiteral("bind"); }

    template<typename Work> static void guarded(const QString& what, Work work)
    {
        try {
            work();
        } catch (const common::Error& e) {
            throw common::Error(common::Error::Kind::FileWrite,
                                QStringLiteral("cannot write the SQLite project (%1): %2").arg(what, e.reason()));
        }
    }

    std::unique_ptr<project::Database> m_db;
    std::unique_ptr<project::Statement> m_insert;
};

std::filesystem::path fsPath(const QString& path)
{
#ifdef Q_OS_WIN
    return std::filesystem::path(path.toStdWString());
#else
    return std::filesystem::path(QFile::encodeName(path).toStdString());
#endif
}

// A file in the target's folder that is deleted unless it was moved into place.
class TemporaryTarget {
public:
    explicit TemporaryTarget(const QString& target)
    {
        const QFileInfo info(target);
        QTemporaryFile file(info.absolutePath() + QStringLiteral("/.") + info.fileName() + QStringLiteral(".XXXXXX.part"));
        file.setAutoRemove(false);
        if (!file.open())
            throw common::Error(
                common::Error::Kind::FileWrite,
                QStringLiteral("cannot create a file in %1: %2").arg(nativePath(info.absolutePath()), file.errorString()));
        m_path = file.fileName();
    }
    ~TemporaryTarget()
    {
        if (!m_path.isEmpty())
            QFile::remove(m_path);
    }
    const QString& path() const { return m_path; }

    void moveOver(const QString& target)
    {
        std::error_code error;
        // Unlike QFile::rename, this replaces an existing target in one step.
        std::filesystem::rename(fsPath(m_path), fsPath(target), error);
        if (error)
            throw common::Error(common::Error::Kind::FileWrite,
                                QStringLiteral("cannot put the project in place as %1: %2")
                                    .arg(nativePath(target), QString::fromLocal8Bit(error.message().c_str())));
        m_path.clear();
    }

private:
    QString m_path;
};

// Money and Decimal columns become REAL unless one of their values would lose
// digits as a double; then the whole column keeps exact decimal text, so that
// it has one type throughout.
void decideExactColumns(TableReader& reader)
{
    std::vector<int> decimals;
    for (int i = 0; i < int(reader.columns().size()); ++i) {
        const Kind k = reader.columns()[i].kind;
        if (k == Kind::Money || k == Kind::Numeric)
            decimals.push_back(i);
    }
    if (decimals.empty())
        return;
    reader.rewind();
    while (!decimals.empty() && reader.next()) {
        for (auto it = decimals.begin(); it != decimals.end();) {
            if (!reader.isNull(*it) && !decimalFitsReal(reader.decimal(*it))) {
                reader.columns()[*it].exactText = true;
                it = decimals.erase(it);
            } else {
                ++it;
            }
        }
    }
}

void bindValue(SqliteWriter& out, TableReader& in, int col)
{
    const int param = col + 1;
    if (in.isNull(col)) {
        out.bindNull(param);
        return;
    }
    const Column& c = in.columns()[col];
    switch (c.kind) {
    case Kind::Bool:
        out.bindInt(param, in.boolean(col) ? 1 : 0);
        break;
    case Kind::Byte:
    case Kind::Integer:
        out.bindInt(param, in.integer(col));
        break;
    case Kind::Single:
    case Kind::Double:
        out.bindReal(param, in.real(col));
        break;
    case Kind::Money:
    case Kind::Numeric: {
        const QString text = in.decimal(col);
        if (c.exactText)
            out.bindText(param, text.toUtf8());
        else
            out.bindReal(param, text.toDouble());
        break;
    }
    case Kind::Date:
        out.bindText(param, in.date(col).toUtf8());
        break;
    case Kind::Text:
    case Kind::Memo:
        out.bindText(param, in.text(col));
        break;
    case Kind::Bytes:
    case Kind::Ole:
        out.bindBlob(param, in.bytes(col));
        break;
    }
}

} // namespace

bool isAccessFile(const QString& path)
{
    return hasAccessSuffix(path) || hasAccessHeader(path);
}

QString defaultTargetFor(const QString& accessPath)
{
    const QFileInfo info(accessPath);
    return QDir(info.path()).filePath(info.completeBaseName() + QStringLiteral(".sqlite"));
}

bool isQuorvelMadeProject(const QString& sqlitePath)
{
    // Read from the file header, so that checking never opens, locks or
    // creates anything.
    QFile file(sqlitePath);
    if (!QFileInfo(sqlitePath).isFile() || !file.open(QIODevice::ReadOnly))
        return false;
    const QByteArray head = file.read(100);
    if (head.size() < 100 || !head.startsWith(QByteArrayLiteral("SQLite format 3\0")))
        return false;
    return qFromBigEndian<qint32>(head.constData() + 68) == quorvelApplicationId;
}

QString importCommandFor(const QString& accessPath)
{
    return QStringLiteral("quorvel-import \"%1\"").arg(nativePath(accessPath));
}

namespace {

// A link there is refused, --force or not, as every file the programs write;
// an existing file only with --force and only when this importer made it.
void checkTarget(const QString& target, const QFileInfo& targetInfo, const ImportOptions& opts)
{
    if (targetInfo.isSymLink())
        throw common::Error(common::Error::Kind::TargetForeign,
                            QStringLiteral("%1 is a symbolic link; it is not replaced and nothing is written through it")
                                .arg(nativePath(target)));
    if (targetInfo.exists()) {
        if (!opts.force)
            throw common::Error(common::Error::Kind::TargetExists,
                                QStringLiteral("%1 exists already (--force replaces a project made by quorvel-import)")
                                    .arg(nativePath(target)));
        if (!isQuorvelMadeProject(target))
            throw common::Error(common::Error::Kind::TargetForeign,
                                QStringLiteral("%1 exists and is not a project made by quorvel-import; "
                                               "it is not replaced")
                                    .arg(nativePath(target)));
    }
}

// The user tables of the catalogue, each checked against the file's own
// bookkeeping; saved queries and linked tables go to `skipped`.
std::vector<std::unique_ptr<TableReader>> userTables(const Source& opened, const QString& source,
                                                     QList<SkippedObject>& skipped, qint64* total)
{
    MdbHandle* mdb = opened.mdb.get();
    std::vector<std::unique_ptr<TableReader>> tables;
    QSet<QString> tableNames;
    QSet<quint32> definitionPages;
    for (unsigned i = 0; i < mdb->num_catalog; ++i) {
        auto* entry = static_cast<MdbCatalogEntry*>(g_ptr_array_index(mdb->catalog, i));
        const QString name = QString::fromUtf8(entry->object_name);
        if (entry->object_type == MDB_TABLE && mdb_is_user_table(entry)) {
            // Access names each table once and gives it a definition of its own.
            if (!isAccessName(name))
                throwDamaged(QStringLiteral("the catalogue names a table with characters Access does not allow "
                                            "(\"%1\")")
                                 .arg(name));
            if (tableNames.contains(name.toCaseFolded()))
                throwDamaged(QStringLiteral("the catalogue names two tables \"%1\"").arg(name));
            tableNames.insert(name.toCaseFolded());
            if (definitionPages.contains(quint32(entry->table_pg)))
                throwDamaged(
                    QStringLiteral("the catalogue gives two tables the definition on page %1").arg(entry->table_pg));
            definitionPages.insert(quint32(entry->table_pg));
            const TableLayout layout = opened.layout->table(quint32(entry->table_pg),
                                                            QStringLiteral("table %1").arg(name));
            tables.push_back(std::make_unique<TableReader>(mdb, entry, opened.layout.get(), layout, source));
            *total += tables.back()->expectedRows();
        } else if (entry->object_type == MDB_LINKED_TABLE) {
            skipped.append({name, QStringLiteral("linked table: its rows live in another file")});
        } else if (entry->object_type == MDB_QUERY && !name.startsWith(QLatin1Char('~'))) {
            // Access's hidden "~sq_" queries belong to forms and reports.
            skipped.append({name, QStringLiteral("saved query: its SQL cannot be read from the Access file")});
        }
    }
    return tables;
}

// Every table with its rows into the SQLite file at `path`, in one transaction.
void writeTables(const QString& path, std::vector<std::unique_ptr<TableReader>>& tables, ImportResult& result,
                 qint64& done, const std::function<void()>& report)
{
    SqliteWriter out(path);
    out.exec(QStringLiteral("BEGIN"));
    for (auto& table : tables) {
        decideExactColumns(*table);
        QStringList defs, params;
        for (const Column& c : table->columns()) {
            defs << quoteIdentifier(c.name) + QLatin1Char(' ') + sqliteType(c);
            params << QStringLiteral("?");
        }
        out.exec(
            QStringLiteral("CREATE TABLE %1 (%2)").arg(quoteIdentifier(table->name()), defs.join(QStringLiteral(", "))));
        out.prepare(QStringLiteral("INSERT INTO %1 VALUES (%2)")
                        .arg(quoteIdentifier(table->name()), params.join(QStringLiteral(", "))));

        const int count = int(table->columns().size());
        qint64 rows = 0;
        table->rewind();
        while (table->next()) {
            // Text and OLE values may read further pages: take the values
            // of the row itself first.
            for (int col = 0; col < count; ++col) {
                const Kind k = table->columns()[col].kind;
                if (k != Kind::Memo && k != Kind::Ole)
                    bindValue(out, *table, col);
            }
            for (int col = 0; col < count; ++col) {
                const Kind k = table->columns()[col].kind;
                if (k == Kind::Memo || k == Kind::Ole)
                    bindValue(out, *table, col);
            }
            out.step();
            ++rows;
            if (++done % 1000 == 0)
                report();
        }
        result.tables.append({table->name(), rows});
        report();
    }
    out.exec(QStringLiteral("COMMIT"));
    out.close();
}

} // namespace

ImportResult importAccess(const QString& source, const QString& targetIn, const ImportOptions& opts,
                          const std::function<bool(int, int)>& progress)
{
    ImportResult result;
    result.source = source;
    result.target = targetIn.isEmpty() ? defaultTargetFor(source) : targetIn;
    const QString& target = result.target;

    const Source opened = openSource(source);
    const QFileInfo targetInfo(target);
    checkTarget(target, targetInfo, opts);
    qint64 total = 0;
    std::vector<std::unique_ptr<TableReader>> tables = userTables(opened, source, result.skipped, &total);

    qint64 done = 0;
    const int totalShown = int(std::min<qint64>(total, INT_MAX));
    auto report = [&]() {
        if (progress && !progress(int(std::min<qint64>(done, totalShown)), totalShown))
            throw common::Error(common::Error::Kind::Cancelled, QStringLiteral("the conversion was cancelled"));
    };
    report();

    TemporaryTarget temporary(target);
    writeTables(temporary.path(), tables, result, done, report);
    // The temporary file is private to its owner; the project gets the
    // permissions of the file it replaces, or the usual ones of a new file.
    QFile::setPermissions(temporary.path(),
                          targetInfo.exists() ? QFile::permissions(target)
                                              : QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser
                                  | QFile::WriteUser | QFile::ReadGroup | QFile::ReadOther);
    temporary.moveOver(target);
    return result;
}

} // namespace importer
