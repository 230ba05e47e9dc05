#pragma once

#include <QString>

#include <stdexcept>

namespace common {

// The one exception the program throws. what() is the message a user reads;
// kind() tells apart the failures a caller reacts to differently.
class Error : public std::runtime_error {
public:
    enum class Kind {
        Failed,            // anything not named below
        Usage,             // a bad command line
        Database,          // the project database could not be opened, read or written
        FileWrite,         // the system failed to write a file of ours
        FileIsLink,        // a symbolic link stood where we write: refused
        FileNotRegular,    // a FIFO, folder or device stood where we write: refused
        UnsafeId,          // a step ID the condition would take as SQL of its own
        StagedRowsChanged, // the step's parm_int no longer matches what was staged
        ModelEscaped,      // a model wrote outside its worker folder
        LockLost,          // the run's lock file was removed or replaced: write nothing more
        NotAccessFile,     // import: the source is no Access database
        Unreadable,        // import: the source cannot be opened or read
        TargetExists,      // import: the target exists and replacing was not asked for
        TargetForeign,     // import: the target is not a project the importer made
        Cancelled,         // import: the progress callback asked to stop
        Damaged,           // import: the file's structures disagree with each other
    };

    explicit Error(const QString& message, Kind kind = Kind::Failed, const QString& reason = QString())
        : std::runtime_error(message.toStdString()),
          m_kind(kind),
          m_reason(reason)
    {
    }
    Error(Kind kind, const QString& message)
        : Error(message, kind)
    {
    }

    Kind kind() const { return m_kind; }
    QString message() const { return QString::fromUtf8(what()); }
    // For file failures: the system's reason alone, without the file's name.
    QString reason() const { return m_reason; }
    // A link or something other than a regular file stood where we write.
    bool refusedFile() const { return m_kind == Kind::FileIsLink || m_kind == Kind::FileNotRegular; }
    // A file of ours was refused or could not be written.
    bool fileNotWritten() const { return m_kind == Kind::FileWrite || refusedFile(); }

private:
    Kind m_kind;
    QString m_reason;
};

} // namespace common
