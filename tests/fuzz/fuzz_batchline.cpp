// Batch file text through the interpreter's line handling.
#include "batch/batchline.h"
#include "batch/quoting.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    for (const std::string& line : batch::splitLines(text)) {
        batch::parseLine(line);
        batch::splitWords(line);
        batch::isBatchFile(line);
    }
    // Any value a line can carry comes back as exactly one word, with nothing redirected.
    if (text.find_first_of(std::string("\r\n\0", 3)) == std::string::npos) {
        const batch::ParsedLine p = batch::parseLine("prog " + batch::quotedValue(text) + " x");
        if (!p.error.empty() || !p.redirections.empty() || p.words.size() != 3 || p.words[1] != text)
            std::abort();
    }
    return 0;
}
