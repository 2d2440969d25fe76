// The shared library's own translation unit. CMake wants one source per
// library; the code itself comes whole from korvan_core, and korvan.map
// decides what is exported.
#include "korvan.h"
