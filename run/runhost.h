#pragma once

#include <QString>
#include <QStringList>

// What the run needs from the window: the edit fields, lists and log it reads
// and writes. The main window implements it; tests use a plain fake.
class RunHost {
public:
    virtual ~RunHost() = default;

    virtual QString database() const = 0;         // field `database`
    virtual QString controlField() const = 0;     // field `orts_id`
    virtual QString stepText() const = 0;         // Edit1
    virtual void setStepText(const QString&) = 0; // Edit1
    virtual QString workingDirectory() const = 0; // Edit3, ends in a separator
    virtual QString parameterSymbol() const = 0;  // Edit6
    virtual QString maxIterations() const = 0;    // Edit5
    virtual QString criterion() const = 0;        // Edit7
    virtual QString postCallFile() const = 0;     // Edit4
    virtual QStringList modelTemplate() const = 0;    // ListBox1
    virtual QStringList postCallTemplate() const = 0; // ListBox3

    // Activity log (ListBox2); `select` highlights the new line.
    virtual void appendLog(const QString& line, bool select) = 0;
    // Handle pending window events once.
    virtual void processEventsOnce() = 0;
    // Handle window events as they come, blocking until at least one arrived.
    virtual void waitForEvents() = 0;
};
