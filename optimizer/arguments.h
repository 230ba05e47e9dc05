#pragma once

#include <QString>
#include <QStringList>

namespace optimizer {

// What the optimizer's command line asks for.
struct Arguments {
    QString database;        // DB=
    QString resultTable;     // RT=
    QString condition;       // CD=, without surrounding double quotes; empty selects every row
    QString observed;        // OB=
    QString variance;        // OV=; empty when "?" (no weights)
    QString modelled;        // MO=
    QString index;           // IX=; empty when not given
    QString errorFunction = QStringLiteral("SSE");   // EF=: SSE, RMSE or NSE (upper case)
    int maxIterations = 0;   // NX=
    double criterion = 0.0;  // KR=
    QString treatment;       // RS_
    QString runFile;         // RF=
    bool go = false;         // GO

    bool weighted() const { return !variance.isEmpty(); }
};

struct ParsedArguments {
    Arguments arguments;
    QString error;   // empty when the command line is good; else names the bad key
    bool ok() const { return error.isEmpty(); }
};

// Reads the words the optimizer was started with (without the program name).
//
// The words are joined with single blanks and the line is cut at the keys DB=,
// RT=, CD=, OB=, OV=, MO=, IX=, EF=, NX=, KR=, RS_, RF= and GO, recognised
// without regard to case at the start of the line or after a blank; each value
// runs to the next key and is trimmed, so values may hold blanks. GO must be
// a word of its own.
//
// The condition is the one value that may itself hold text looking like a key:
// - a word that starts with CD= and holds a blank was grouped by the caller's
//   quotes, so no key is looked for inside it;
// - a condition value that starts with a double quote runs to the closing
//   double quote that ends a word (followed by the end of the line or a key);
//   the surrounding quotes are removed.
ParsedArguments parseArguments(const QStringList& words);

// The same for one line, as a Windows program receives its command line.
ParsedArguments parseCommandLine(const QString& line);

} // namespace optimizer
