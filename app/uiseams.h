#pragma once

#include <QString>
#include <QStringList>
#include <functional>

class QWidget;

// Every box and dialog the window shows goes through here, so that tests can
// answer or record them and nothing modal ever hangs.
namespace ui {

// An open-file dialog's settings (the window's OpenDialog1, OpenDialog2).
struct FileDialogSettings {
    QString fileName;        // initial file name, e.g. "*.mdb"
    QStringList nameFilters; // "Label (*.a *.b)"
};

struct Seams {
    // The error box of an event handler that failed.
    std::function<void(QWidget* parent, const QString& message)> showError;
    // The "Program Stop" box; `title` names what is missing.
    std::function<void(QWidget* parent, const QString& title)> programStop;
    // An open-file dialog: the chosen file's full path, or "" on cancel.
    std::function<QString(QWidget* parent, const FileDialogSettings& settings)> openFile;
    // A yes/no question: true for yes.
    std::function<bool(QWidget* parent, const QString& question)> confirm;
    // A notice that does not stop anything (a style that cannot be applied).
    std::function<void(QWidget* parent, const QString& message)> notice;
    // Shows a local file in the desktop's browser; false when none could be started.
    std::function<bool(const QString& path)> openInBrowser;
};

// The seams in use; replace members to answer or record.
Seams& seams();
// The modal Qt boxes and dialogs.
Seams defaultSeams();
void resetSeams();

void showError(QWidget* parent, const QString& message);
void showProgramStop(QWidget* parent, const QString& title);
QString openFile(QWidget* parent, const FileDialogSettings& settings);
bool confirm(QWidget* parent, const QString& question);
void notice(QWidget* parent, const QString& message);
bool openInBrowser(const QString& path);

// Runs an event handler's body: an exception ends the body and its message is
// shown through the error seam; none ever crosses Qt's event loop.
void guarded(QWidget* parent, const std::function<void()>& body);

} // namespace ui
