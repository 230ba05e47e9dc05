#pragma once

#include <QString>

class RunHost;
class TvekAppExec;
namespace db { class Connection; class Query; }

namespace run {

// The loop behind "go": prepare a step, write its batch files, run the
// optimizer through tmp_opti.bat with the connection closed, wait for it while
// the window handles its events, write its results back, and on to the next
// row until none is left ("list finished"). Errors end the run as exceptions
// carrying their message; the window shows them.
class RunDriver {
public:
    RunDriver(RunHost& host, db::Connection& connection, db::Query& master, db::Query& interf,
              db::Query& hQry1, TvekAppExec& optrun);

    // The whole list. The window disables "go" before calling it.
    void run();

    bool isRunning() const { return m_running; }

    // The user confirmed closing during a run: ends the optimizer's process
    // group and makes run() return without writing that step back (its row
    // stays at -1, so the run can be resumed). Call from an event handler.
    void abort();
    bool wasAborted() const { return m_aborted; }

private:
    // Returns false when the run was aborted during the step.
    bool runStep(const QString& stepId);

    RunHost& m_host;
    db::Connection& m_connection;
    db::Query& m_master;
    db::Query& m_interf;
    db::Query& m_hQry1;
    TvekAppExec& m_optrun;
    bool m_running = false;
    bool m_aborted = false;
};

} // namespace run
