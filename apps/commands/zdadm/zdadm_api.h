// Everything zdadm asks of the management library and its operating-system layer, in one
// place: the tool reaches the cores only through these calls.
#ifndef ZDADM_API_H
#define ZDADM_API_H

#include "qm_api.h"
#include "qm_apihelpers.h"
#include "qm_core.h"
#include "qm_usermessage.h"
#include "qmtl.h"
#include "zd_rootpath.h"

#endif
