// How the library's own utilities log: the logger handed in (empty module,
// the utility's name as context), else the library-wide hooks.
#pragma once

namespace tesk {
class Logger;
}

namespace TeskUtils {

void UtilityLog(tesk::Logger* logger, int level, const char* module, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

}  // namespace TeskUtils
