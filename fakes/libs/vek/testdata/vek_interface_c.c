/* The boundary header as a C compiler reads it: the layout it gives, for the
   C++ tests to compare with their own. */
#include "core/base/vek_interface.h"
#include "fakes/libs/vek/testdata/vek_layout.h"

const size_t kivVekLayoutC[] = {KIV_VEK_LAYOUT(KIV_VEK_OFFSET, KIV_VEK_SIZE)};
