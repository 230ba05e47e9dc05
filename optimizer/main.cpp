// optimizer.exe: fits the parameters in parm_int to the observations in a
// result table by running the model call file again and again.
//
//   optimizer.exe DB=... RT=... CD="..." OB=... OV=... MO=... [IX=...] [EF=...]
//                 NX=... KR=... RS_... RF=... [WORKERS=K [LEAVE=...] [LINK=...]] GO
//
// Exit status: 0 done, 1 the run failed, 2 a bad or missing argument.
#include "optimizer/endsignal.h"
#include "optimizer/fitprogram.h"

#include <QCoreApplication>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int status = optimizer::FitProgram().exec(QCoreApplication::arguments().mid(1));
    // Ended by a signal meanwhile: the end is the signal's, not this status.
    optimizer::endsignal::holdIfEnding();
    return status;
}
