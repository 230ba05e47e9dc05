#pragma once

// Small files the fixtures read and write (scripts, markers, reports), and
// the tables of a small project.

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QStringList>

namespace fixture {

// The whole file, or `unreadable` when it cannot be read (a marker such as
// "<missing>" tells an absent file from an empty one in a comparison).
inline QByteArray readAll(const QString& path, const QByteArray& unreadable = {})
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : unreadable;
}

// `executable`: the owner may run it (a script standing in for a program).
inline bool writeFile(const QString& path, const QByteArray& bytes, bool executable = false)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(bytes) != bytes.size())
        return false;
    f.close();
    return !executable || f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

// The tables of a project whose master table `sites` is keyed by site_id:
// sites, master_int and parm_int, empty.
inline QStringList siteProjectTables()
{
    return {
        QStringLiteral("CREATE TABLE sites (site_id TEXT, state INTEGER, trtmnt_id INTEGER, trtmnt TEXT,"
                       " restab TEXT, condition TEXT, obs_field TEXT, var_field TEXT, mod_field TEXT,"
                       " idx_field TEXT, errfunc TEXT)"),
        QStringLiteral("CREATE TABLE master_int (site_id TEXT, FNAME TEXT, PNAME TEXT, MINIMUM REAL,"
                       " MAXIMUM REAL, IVAL REAL, STEP REAL, SELECTION INTEGER, alias TEXT, aVAL REAL, error REAL)"),
        QStringLiteral("CREATE TABLE parm_int (FNAME TEXT, PNAME TEXT, MINIMUM REAL, MAXIMUM REAL, IVAL REAL,"
                       " STEP REAL, SELECTION INTEGER, alias TEXT, AVAL REAL, error REAL)"),
    };
}

} // namespace fixture
