// Batch file text through the interpreter's line handling.
#include "batch/batchline.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    for (const std::string& line : batch::splitLines(text)) {
        batch::parseLine(line);
        batch::splitWords(line);
        batch::isBatchFile(line);
    }
    return 0;
}
