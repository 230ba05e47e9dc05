#pragma once

#include <QString>
#include <QStringList>

#include "common/fitoptions.h"
#include "run/substitution.h"

namespace run {

// What a run reads when each step begins. Every default is here and nowhere
// else; the window shows these values in its fields.
struct RunSettings {
    QString database;         // full path of the project; empty before one is open
    QString masterTable;      // the chosen master table
    QString controlField;     // the master table's field that identifies a step
    QString workingDirectory; // the project's folder with its separator, or empty
    QString parameterSymbol = defaultSymbol;
    QString iterationLimit = QStringLiteral("100"); // the optimizer's NX=
    QString criterion = QStringLiteral("0.0001");   // the optimizer's KR=
    QString modelFile = QStringLiteral("model.bat");
    QString postCallFile = QStringLiteral("?"); // a trimmed "?": no post-call
    QStringList modelTemplate;
    QStringList postCallTemplate;
    double timeLimit = 0.0; // TL=: seconds a step may take; 0 sets no limit
    int workers = 1;        // WORKERS=: on line 1 only when above 1
    QString workerLeave;    // LEAVE= and LINK= patterns, with the workers and only when given
    QString workerLink;
    common::GivenFitOptions fit; // STARTS=, WARM=, RETRY=, RUNTL=: on line 1 only when given
};

// The ID before a run's first step.
inline const QString noStepId = QStringLiteral("-1");

// The folder part of a path including its final separator; "" when the path
// names no folder.
QString folderOf(const QString& path);

} // namespace run
