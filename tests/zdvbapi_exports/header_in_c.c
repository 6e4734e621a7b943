/* A C front end of libzdvbapi: the header compiles as C, and its declarations reach the
   library's exports. */
#include "zdvbapi.h"

uint32_t ZdvbVersionFromC(char* buffer, uint32_t size) { return QM_DLL_ApiGetLibVersion(buffer, size); }

