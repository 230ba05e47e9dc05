/*
 * Locates helper programs by testing candidate paths on disk, with an environment variable able to
 * override the batch interpreter.
 */
#include "batch/helperpath.h"

#include "batch/batchline.h"

#include <cstdlib>
#include <filesystem>
#include <sys/stat.h>

namespace batch {

namespace {

bool isFile(const std::string& path)
{
    struct stat st;
    // stat follows symbolic links, so a link to a regular file counts too.
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

} // namespace

std::string helperPath(const std::string& name, const std::string& programDir)
{
    namespace fs = std::filesystem;
    const fs::path dir(programDir);
    const std::string beside = (dir / name).string();
    if (isFile(beside))
        return beside;
    // lexically_normal folds ".." as text, without consulting the disk.
    const std::string installed = (dir / QUORVEL_HELPER_DIR_FROM_BIN / name).lexically_normal().string();
    if (isFile(installed))
        return installed;
    return beside;
}

std::string interpreterPath(const std::string& programDir)
{
    const char* fromEnv = std::getenv("QUORVEL_BATCH");
    // An empty variable counts as unset; a set one is returned without checking that the file
    // exists.
    if (fromEnv && *fromEnv)
        return fromEnv;
    return helperPath("quorvel-batch", programDir);
}

std::string interpreterPath()
{
    return interpreterPath(ownDirectory());
}

} // namespace batch
