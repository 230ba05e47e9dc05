/*
 * Routes the window's message boxes, questions, file dialogs and browser launches through one
 * replaceable set of functions. The free functions look up the current set on each call, so a
 * member replaced through seams() takes effect from the next call on. The defaults open modal Qt
 * boxes, which block the caller until they are answered. An exception from a handler body run
 * under guarded() ends up in the same set's error function.
 */
#include "app/uiseams.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QFileDialog>
#include <QMessageBox>
#include <QUrl>

#include <exception>

namespace ui {

namespace {

Seams& current()
{
    // Built on the first call, so it is ready however early another static object asks for it.
    static Seams s = defaultSeams();
    return s;
}

} // namespace

Seams& seams()
{
    return current();
}

Seams defaultSeams()
{
    Seams s;
    s.showError = [](QWidget* parent, const QString& message) {
        QMessageBox::critical(parent, QCoreApplication::applicationName(), message);
    };
    s.programStop = [](QWidget* parent, const QString& title) {
        QMessageBox box(QMessageBox::NoIcon, title, QStringLiteral("Program Stop"), QMessageBox::Ok, parent);
        box.exec();
    };
    s.openFile = [](QWidget* parent, const FileDialogSettings& settings) {
        QFileDialog dialog(parent);
        dialog.setFileMode(QFileDialog::ExistingFile);
        dialog.setAcceptMode(QFileDialog::AcceptOpen);
        dialog.setNameFilters(settings.nameFilters);
        dialog.setDirectory(QDir::current());
        // A pattern as initial name only filters; the filters above do that.
        if (!settings.fileName.contains(u'*') && !settings.fileName.contains(u'?'))
            dialog.selectFile(settings.fileName);
        // Cancelling and an empty selection give the same empty string, so callers need only one
        // test.
        if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
            return QString();
        return dialog.selectedFiles().constFirst();
    };
    // Only Yes gives true; dismissing the box counts as no.
    s.confirm = [](QWidget* parent, const QString& question) {
        return QMessageBox::question(parent, QCoreApplication::applicationName(), question,
                                     QMessageBox::Yes | QMessageBox::No)
            == QMessageBox::Yes;
    };
    s.notice = [](QWidget* parent, const QString& message) {
        QMessageBox::warning(parent, QCoreApplication::applicationName(), message);
    };
    // fromLocalFile keeps characters such as # or % in the path from being read as URL syntax.
    s.openInBrowser = [](const QString& path) { return QDesktopServices::openUrl(QUrl::fromLocalFile(path)); };
    return s;
}

// Assigns into the existing object, so references obtained earlier from seams() stay valid and see
// the defaults again.
void resetSeams()
{
    current() = defaultSeams();
}

void showError(QWidget* parent, const QString& message)
{
    current().showError(parent, message);
}

void showProgramStop(QWidget* parent, const QString& title)
{
    current().programStop(parent, title);
}

QString openFile(QWidget* parent, const FileDialogSettings& settings)
{
    return current().openFile(parent, settings);
}

bool confirm(QWidget* parent, const QString& question)
{
    return current().confirm(parent, question);
}

void notice(QWidget* parent, const QString& message)
{
    current().notice(parent, message);
}

bool openInBrowser(const QString& path)
{
    return current().openInBrowser(path);
}

void guarded(QWidget* parent, const std::function<void()>& body)
{
    try {
        body();
    } catch (const std::exception& e) {
        // The text is decoded as UTF-8, so exceptions thrown by handler bodies should carry their
        // messages in that encoding.
        showError(parent, QString::fromUtf8(e.what()));
    } catch (...) {
        showError(parent, QStringLiteral("Unknown error"));
    }
}

} // namespace ui
