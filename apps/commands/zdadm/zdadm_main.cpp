// zdadm, the administrator's command-line tool for the RAID cores.
#include "zdadm.h"

int main(int argc, char** argv) { return ZdadmMain(argc, argv); }
