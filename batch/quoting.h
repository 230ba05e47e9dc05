#pragma once

// How line 1 of tmp_opti.bat carries values, and how optimizer.exe's keys are
// recognised. Plain C++: the run writes with it, the interpreter and
// optimizer.exe read by the matching rule (splitWords in batchline.h).

#include <stdexcept>
#include <string>

namespace batch {

// The keys of optimizer.exe's command line, in the order the run writes them.
inline constexpr const char* optimizerKeys[] = {
    "DB=", "RT=", "CD=",      "OB=",    "OV=",   "MO=",     "IX=",   "EF=",    "NX=",    "KR=",
    "RS_", "RF=", "WORKERS=", "LEAVE=", "LINK=", "STARTS=", "WARM=", "RETRY=", "RUNTL=", "GO"};
inline constexpr int optimizerKeyCount = int(sizeof optimizerKeys / sizeof optimizerKeys[0]);

// Each key's index into optimizerKeys, for the run that writes line 1 and
// optimizer.exe that reads it.
namespace key {
enum : int {
    DB,
    RT,
    CD,
    OB,
    OV,
    MO,
    IX,
    EF,
    NX,
    KR,
    RS,
    RF,
    WORKERS,
    LEAVE,
    LINK,
    STARTS,
    WARM,
    RETRY,
    RUNTL,
    GO,
    Count
};
static_assert(Count == optimizerKeyCount, "the keys and their texts go together");
} // namespace key

// The key a word starts with, without regard to case (GO only as the whole
// word), as an index into optimizerKeys; -1 when it starts with none.
int optimizerKeyOf(const std::string& word);

// True when the value can stand in the line as it is: empty, or words joined by
// single blanks, none of them looking like a key, with no character that the
// command interpreter or the argument reader would take for its own.
bool isPlainValue(const std::string& value);

// The value in double quotes, written so that cmd.exe and the C runtime hand
// it over unchanged (quorvel-batch reads it the same way): an inner " becomes
// \", backslashes before a quote are doubled, % becomes %%, and where cmd.exe
// counts itself outside quotes its own signs get a ^. Throws std::invalid_argument for a value a
// batch line cannot carry at all (a line break, a NUL).
std::string quotedValue(const std::string& value);

// The value as it is when plain, else quotedValue().
std::string batchValue(const std::string& value);

} // namespace batch
