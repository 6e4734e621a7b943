/*
 * Prints the core's configuration text for one scripted RAID 50 array, then Manage mode's listing
 * for -qa -v, to be read by eye, without expectations.
 */
#include "scripted_machine.h"
#include "zdadm_config.h"
#include "zdadm_manage.h"
namespace {
using namespace zdtest;
class Explore : public ScriptedMachine {};
TEST_F(Explore, Print) {
    machine.arrays.push_back(MakeArray(1, 0xA1, QM_RAID50, {1,2,3}));
    machine.arrays.back().label = "data";
    Load();
    static char buf[131072];
    QM_ApiGetCoreConfigString(&CoreList[0], buf, sizeof buf, false, false, false);
    printf("%s\n", buf);
    Run r = Mode(Manage, {"-M", "-qa", "-v"});
    printf("%s\n", r.out.c_str());
}
}
