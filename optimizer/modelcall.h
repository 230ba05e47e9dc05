#pragma once

#include <QString>
#include <QStringList>

namespace optimizer {

// Runs the model call file named by RF= once, in the current directory. A .bat
// or .cmd file goes through our batch interpreter, anything else is started
// directly.
class ModelCall {
public:
    explicit ModelCall(const QString& runFile);

    // The batch interpreter: batch::interpreterPath() for this program.
    static QString batchInterpreter();
    // Program and arguments that one run starts.
    QStringList command() const;
    // Empty when the call can be started; else why not.
    QString problem() const;

    // true when the model ended normally with status 0; else `error` says why.
    bool run(QString* error) const;

private:
    QString m_runFile;
};

} // namespace optimizer
