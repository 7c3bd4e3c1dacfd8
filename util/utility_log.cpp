#include "util/utility_log.h"

namespace TeskUtils {

// The logger facade and the hooks are not in the tree yet; until they are,
// the utilities' lines are dropped, as they are when no hook is set.
void UtilityLog(tesk::Logger* /*logger*/, int /*level*/, const char* /*module*/,
                const char* /*format*/, ...) {}

}  // namespace TeskUtils
