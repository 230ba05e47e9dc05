#pragma once

#include "common/fitoptions.h"
#include "project/resultquery.h"

#include <QString>
#include <QStringList>

namespace optimizer {

// What the optimizer's command line asks for.
struct Arguments {
    QString database;                              // DB=
    QString resultTable;                           // RT=
    QString condition;                             // CD=, without surrounding double quotes; empty selects every row
    QString observed;                              // OB=
    QString variance;                              // OV=; empty when "?" (no weights)
    QString modelled;                              // MO=
    QString index;                                 // IX=; empty when not given
    QString errorFunction = QStringLiteral("SSE"); // EF=: SSE, RMSE or NSE (upper case)
    int maxIterations = 0;                         // NX=
    double criterion = 0.0;                        // KR=
    QString treatment;                             // RS_
    QString runFile;                               // RF=
    int workers = 1;                               // WORKERS=: model runs of a Jacobian run at once
    QStringList leave;                             // LEAVE=: patterns of files the worker folders do not take
    QStringList link;                              // LINK=: patterns of files the worker folders link to
    common::FitOptions fit;                        // STARTS=, WARM=, RETRY=, RUNTL=
    bool go = false;                               // GO

    bool weighted() const { return !variance.isEmpty(); }
    // The rows of the result table the fit reads.
    project::ResultQuery resultQuery() const { return {resultTable, condition, observed, modelled, variance, index}; }
};

struct ParsedArguments {
    Arguments arguments;
    QString error; // empty when the command line is good; else names the bad key
    bool ok() const { return error.isEmpty(); }
};

// Reads the words the optimizer was started with (without the program name),
// as its C runtime split its command line (batch::splitWords).
//
// A word that starts with one of the keys DB=, RT=, CD=, OB=, OV=, MO=, IX=,
// EF=, NX=, KR=, RS_, RF=, WORKERS=, LEAVE=, LINK=, STARTS=, WARM=, RETRY=,
// RUNTL= (without regard to case), or is GO, begins a value.
// Each following word that starts with no key adds itself to that value after
// a single blank, so an unquoted value may hold single blanks. A value that was
// quoted came as one word and is taken exactly as it is, runs of blanks and
// key-like text included.
ParsedArguments parseArguments(const QStringList& words);

// The same for one line, as a Windows program receives its command line:
// split by the C runtime's rule; a quote left open is an error.
ParsedArguments parseCommandLine(const QString& line);

} // namespace optimizer
