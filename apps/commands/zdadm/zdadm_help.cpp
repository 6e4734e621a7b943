// The help text of each mode, printed whole (through ConvertString, which quotes the "*"
// of list examples for the shell).
#include "zdadm.h"

// The array types that create, create-copy and transform take.
#define RAID_TYPES_HELP \
    "   RAID Types:\n" \
    "       -l   --linear       disks joined end to end (JBOD)\n" \
    "       -v   --volume       disks joined end to end (JBOD)\n" \
    "       -r0  --raid0        striping\n" \
    "       -r1  --raid1        mirror of 2 disks\n" \
    "       -r1n --raid1n       mirror of 3 or more disks\n" \
    "       -r10 --raid10       stripe of 2-disk mirrors\n" \
    "       -r10n --raid10n     stripe of n-disk mirrors, n given by --sub-member\n" \
    "       -r5  --raid5        striping with distributed parity\n" \
    "       -r50 --raid50       stripe of RAID5 sets, set size given by --sub-member\n"

// The text is a raw string, so line breaks and spaces print as they stand, starting with a blank
// line; a backslash-n typed here would print as two characters. It ends at the first closing
// bracket followed by a double quote, so that pair must not occur inside. A const array at
// namespace scope is private to its file unless an extern declaration precedes it, so other files
// can use these strings when zdadm.h, included above, declares them. Letters are reused between
// modes: -ms means max-size for create but mail-server for follow, so a change to one text does
// not carry over to the others.
const char zdadmHelpString[] = R"(
zdadm -?

PRIMARY COMMANDS
----------------
       -?   --help
           Shows every primary command.  After a primary command, as in
           zdadm -C -?, shows the help of that command.

       -C   --create
           Creates an array.  Array types: linear and volume (both JBOD),
           RAID0, RAID1, RAID1n, RAID10, RAID10n, RAID5 and RAID50.  Options
           select dedicated spares, distributed sparing, the size, the number
           of sub-members and the cache attributes.

       -CC  --create-copy
           Creates a new array of equal or greater capacity and copies an
           existing array onto it.  While the two arrays are linked, writes
           to the source array also reach the destination array.  The
           destination array must be hidden.  The arrays stay linked until
           the next reboot, unless they are unlinked at copy completion or
           later with the manage unlink option (-M -ul).

       -D   --delete
           Deletes arrays.  There are no optional arguments.

       -F   --follow
           Follows (monitors) arrays and disks for changes of state.  Only
           one follow instance should run: each instance takes some of the
           events, so two instances each miss events.

       -M   --manage
           Queries and changes controllers, arrays and disks: spares, cache
           attributes, consistency checks, task priorities, disk
           initialization, rescans and hiding of arrays.

       -S   --split
           Splits a mirrored array in two.  The split-off array is hidden
           unless told otherwise.  The split uses the default disks or a
           list of disks.

       -T   --transform
           Changes the RAID type or the capacity of an array.

)";

// The limits quoted here repeat checks that ManageParser makes, so both must change together:
// priorities 1 to 10, SMART logs 0 to 5, and the words for cache, task and on/off. Each syntax
// line shows one operation plus its selection lists, because the parser refuses a second operation
// in the same run. For SMART data, -l and -at are shown on separate lines since the parser refuses
// the pair. In this mode -h hides arrays, while help is -?. A name may have 31 characters,
// although the text warns that the BIOS shows 17, so names that differ only after the 17th look
// alike there.
const char ManageHelpString[] = R"(
zdadm -M

MANAGE
------
       -a   --array <list>
           Array list, array numbers or *
       -as  --add-spare
           Adds dedicated spare disks to arrays
       -rs  --remove-spare
           Removes dedicated spare disks from arrays
       -ras --remove-all-spares
           Removes all dedicated spares from an array
       -ags --add-global-spare
           Adds disks as global spares
       -rgs --remove-global-spare
           Removes disks as global spares
       -b   --blink
           Blinks the disks of one array, or one disk
       -ca  --cache-array <r,rw,w,nc>
           Sets the cache attributes of arrays
       -cd  --cache-disk <r,rw,w,nc>
           Sets the cache attributes of disks
       -cbs --check-bitmap-start
           Starts a consistency bitmap check
       -cbe --check-bitmap-end
           Terminates a consistency bitmap check
       -cs  --check-start
           Starts a consistency check, redundant types only
       -ce  --check-end
           Terminates a running consistency check
       -ct  --controller <list>
           Controller list, controller numbers or *
       -d   --disk <list>
           Disk list, disk numbers or *
       -f   --flash <file>
           Programs the controller FLASH from an image file
       -h   --hide
           Hides arrays from the OS
       -uh  --unhide
           Allows the OS to see arrays
       -id  --initialize-disk
           Initializes disks, must be done before creating arrays
       -n   --name <name>
           Names an array
       -p   --priority <1-10>
           Sets the priority of running tasks
       -ptr --prepare-to-remove
           Prepares arrays to be removed from the system
       -q   --query
           Lists information for selected controllers, disks and arrays
       -qa  --query-all
           Lists information about all controllers, disks and arrays
       -rcv --recover-array
           Attempts to force on-line a failed array
       -rsc --rescan
           Rescans the SATA channels for new or removed drives
       -sg  --smart-get
           Gets SMART logs or attributes of disks
       -sp  --smart-poll <on,off>
           Enables or disables SMART polling of disks
       -t   --task <pause,resume,remove>
           Pauses, resumes or removes tasks
       -ul  --unlink
           Unlinks a copied array from its source

SYNTAX and EXAMPLES
-------------------
   Query:
       --manage --query [--controller <list>] [--disk <list>] [--array <list>] [--verbose]
       -M -q [-ct <list>] [-d <list>] [-a <list>] [-v]
         zdadm -M -q -a 1 2 -v
         zdadm -M -q -d * -ct *
       --manage --query-all [--verbose]
       -M -qa [-v]
         zdadm -M -qa
         zdadm -M -qa -v

   Dedicated spares:
       --manage --add-spare --array <list> --disk <list>
       -M -as -a <list> -d <list>
         zdadm -M -as -a 1 -d 4
         zdadm -M -as -a * -d 5 6
       --manage --remove-spare --array <list> --disk <list>
       -M -rs -a <list> -d <list>
         zdadm -M -rs -a 1 -d 4
         zdadm -M -rs -a * -d 5
       --manage --remove-all-spares --array <list>
       -M -ras -a <list>
         zdadm -M -ras -a 1
         zdadm -M -ras -a *

   Global spares:
       --manage --add-global-spare --disk <list>
       -M -ags -d <list>
         zdadm -M -ags -d 4
         zdadm -M -ags -d 4 5
       --manage --remove-global-spare --disk <list>
       -M -rgs -d <list>
         zdadm -M -rgs -d 4
         zdadm -M -rgs -d *

   Cache:
       --manage --cache-array <r,rw,w,nc> --array <list>
       -M -ca <r,rw,w,nc> -a <list>
         zdadm -M -ca rw -a 1
         zdadm -M -ca nc -a *
       --manage --cache-disk <r,rw,w,nc> --disk <list>
       -M -cd <r,rw,w,nc> -d <list>
         zdadm -M -cd r -d 1 2
         zdadm -M -cd rw -d *
           <r>  read cache
           <rw> read and write-back cache
           <w>  write-back cache
           <nc> no cache

   Disk power and acoustic management:
       --manage --set-power-management <on,off> --disk <list>
       -M -spm <on,off> -d <list>
         zdadm -M -spm on -d 1
         zdadm -M -spm off -d *
           <on>  the disk manages its power
           <off> the disk is always on
       --manage --set-acoustic-management <on,off> --disk <list>
       -M -sam <on,off> -d <list>
         zdadm -M -sam on -d 1
         zdadm -M -sam off -d *
           <on>  the disk manages its acoustic level
           <off> highest performance regardless of noise
       --manage --get-power-management --disk <list>
       -M -gpm -d <list>
         zdadm -M -gpm -d 1
         zdadm -M -gpm -d *
       --manage --get-acoustic-management --disk <list>
       -M -gam -d <list>
         zdadm -M -gam -d 1
         zdadm -M -gam -d *

   Consistency checks:
       --manage --check-start --array <list>
       -M -cs -a <list>
         zdadm -M -cs -a 1
         zdadm -M -cs -a *
       --manage --check-end --array <list>
       -M -ce -a <list>
         zdadm -M -ce -a 1
         zdadm -M -ce -a *
       --manage --check-bitmap-start --array <list>
       -M -cbs -a <list>
         zdadm -M -cbs -a 1
         zdadm -M -cbs -a *
       --manage --check-bitmap-end --array <list>
       -M -cbe -a <list>
         zdadm -M -cbe -a 1
         zdadm -M -cbe -a *

   Tasks:
       --manage --priority <1-10> --array <list>
       -M -p <1-10> -a <list>
         zdadm -M -p 10 -a 1
         zdadm -M -p 1 -a *
           priority 1 to 10, 10 is the highest
       --manage --task <pause,resume,remove> --array <list>
       -M -t <pause,resume,remove> -a <list>
         zdadm -M -t pause -a 1
         zdadm -M -t resume -a *
           <pause>  pauses the task
           <resume> resumes a paused task
           <remove> removes the task
       --manage --unlink --array <list>
       -M -ul -a <list>
         zdadm -M -ul -a 1
         zdadm -M -ul -a *

   Disks:
       --manage --initialize-disk --disk <list>
       -M -id -d <list>
         zdadm -M -id -d 1 2 3
         zdadm -M -id -d *
       --manage --blink --disk <disk>
       -M -b -d <disk>
         zdadm -M -b -d 2
       --manage --blink --array <array>
       -M -b -a <array>
         zdadm -M -b -a 1
       --manage --smart-poll <on,off> --disk <list>
       -M -sp <on,off> -d <list>
         zdadm -M -sp on -d 1
         zdadm -M -sp off -d *
       --manage --smart-get --log-number <list> --disk <list>
       -M -sg -l <list> -d <list>
         zdadm -M -sg -l 0 1 -d 1
         zdadm -M -sg -l * -d *
           log numbers 0 to 5, or * for all of them
       --manage --smart-get --attributes --disk <list>
       -M -sg -at -d <list>
         zdadm -M -sg -at -d 1
         zdadm -M -sg -at -d *

   Arrays:
       --manage --prepare-to-remove --array <list>
       -M -ptr -a <list>
         zdadm -M -ptr -a 1
         zdadm -M -ptr -a 1 2
       --manage --recover-array --array <list>
       -M -rcv -a <list>
         zdadm -M -rcv -a 1
         zdadm -M -rcv -a *
       --manage --hide --array <list>
       -M -h -a <list>
         zdadm -M -h -a 1
         zdadm -M -h -a *
       --manage --unhide --array <list>
       -M -uh -a <list>
         zdadm -M -uh -a 1
         zdadm -M -uh -a *
       --manage --name <name> --array <list>
       -M -n <name> -a <list>
         zdadm -M -n data -a 1
         zdadm -M -n backup -a 2
           the BIOS shows only the first 17 characters of a name

   Controllers:
       --manage --rescan
       -M -rsc
         zdadm -M -rsc
         zdadm -cg * -M -rsc
       --manage --flash <file> [--controller <list>]
       -M -f <file> [-ct <list>]
         zdadm -M -f zd76xx.zdf
         zdadm -M -f zd72xx.zdf -ct 0

)";

// The text is three literals joined at compile time: a raw string, the ordinary literals of
// RAID_TYPES_HELP and another raw string. They form one array, so a change to the macro also
// reaches the create-copy and transform texts. In the RAID50 example, -sub 3 with disks 1 to 6
// makes two RAID5 sets of three disks; each set gives up one disk's worth of space to parity,
// which leaves the capacity of four disks, and disk 7 stands by as a spare. The -sub value counts
// disks per set, not sets. With -ms nothing is created, so it can be used to find a value for -s.
const char CreateHelpString[] = R"(
zdadm -C

CREATE
------
       --create <RAID type> --disk <list> [options]
       -C <RAID type> -d <list> [options]

)" RAID_TYPES_HELP R"(
OPTIONS
-------
       -sub --sub-member <count>
           Number of disks in each set of a RAID10n or RAID50
       -sp  --spare-disk <list>
           Dedicated spare disks, at most four
       -s   --size <MB>
           Array size in MB, the default is the largest possible size
       -ns  --no-sync
           No background initialization of a redundant array
       -ds  --d-spare
           Distributed spare
       -ca  --cache <r,rw,w,nc>
           Cache attributes, the default is <rw>
       -ms  --max-size
           Prints the largest possible size and creates nothing
       -n   --name <name>
           Names the array
       -p   --priority <1-10>
           Priority of the initialization task, redundant types only
       -pid --preferred-id <id>
           64 bit hexadecimal id of the new array, the default is random
       -led --leave-existing-data
           Leaves the data found on the disks in place.  WARNING: recovering
           data this way rarely succeeds, unless the array is recreated at
           once with the same disks and options
       -d   --disk <list>
           Disks of the array, disk numbers or *
       -z   --zero
           Zeroes the array in the foreground, faster than a background check

EXAMPLES
--------
       zdadm -C -r5 -d 1 2 3
       zdadm -C -r10 -d * -s 10000 -n data
       zdadm -C -r50 -sub 3 -d 1 2 3 4 5 6 -sp 7 -p 10
       zdadm -C -r1 -d 1 2 -ca r -ns

)";

// Two arrays are involved: -a names the existing source, while -d, -s, -n and -pid describe the
// new one. The default size is that of the source, and a given size must not be smaller, so the
// example with -s 20000 suits an array 2 of at most 20000 MB. In the first example, array 1 is
// copied onto a RAID5 of disks 4, 5 and 6, which has the capacity of two disks. The options -ns,
// -led and -z of create are not listed, and -p here sets the priority of the copy task instead of
// an initialization. With -ul the link ends when the copy completes.
const char CreateCopyHelpString[] = R"(
zdadm -CC

CREATE COPY
-----------
       --create-copy --array <array> <RAID type> --disk <list> [options]
       -CC -a <array> <RAID type> -d <list> [options]

)" RAID_TYPES_HELP R"(
OPTIONS
-------
       -a   --array <array>
           The array to copy
       -sub --sub-member <count>
           Number of disks in each set of a RAID10n or RAID50
       -sp  --spare-disk <list>
           Dedicated spare disks, at most four
       -s   --size <MB>
           Array size in MB, the default is the size of the source array
       -ds  --d-spare
           Distributed spare
       -ca  --cache <r,rw,w,nc>
           Cache attributes, the default is <rw>
       -ms  --max-size
           Prints the largest possible size and creates nothing
       -n   --name <name>
           Names the new array
       -p   --priority <1-10>
           Priority of the copy task
       -pid --preferred-id <id>
           64 bit hexadecimal id of the new array, the default is random
       -d   --disk <list>
           Disks of the new array, disk numbers or *
       -ul  --unlink
           Unlinks the arrays at copy completion, not recommended; a reboot
           also unlinks them

EXAMPLES
--------
       zdadm -CC -a 1 -r5 -d 4 5 6
       zdadm -CC -a 1 -r1 -d 3 4 -ul
       zdadm -CC -a 2 -r10 -d * -s 20000 -n copy
       zdadm -CC -a 1 -r50 -sub 3 -d 4 5 6 7 8 9 -p 5

)";

// The square brackets mark -na as optional; without it the user is asked to confirm. The two
// examples show both ends of the range: the first names array 1 and leaves the question in place,
// the second combines * with -na, so a whole selection goes without a question. Scripts that
// cannot answer a prompt need -na, and should then name their arrays with care. No RAID type is
// given in this mode, so the text does without RAID_TYPES_HELP.
const char DeleteHelpString[] = R"(
zdadm -D

DELETE
------
       --delete --array <list> [--no-ask]
       -D -a <list> [-na]

       -na  --no-ask
           Deletes without asking for confirmation

EXAMPLES
--------
       zdadm -D -a 1
       zdadm -D -a * -na

)";

// The array named by -a is changed in place, unlike create-copy, which builds a second one. The -d
// list gives the disks of the array after the change, so to grow from disks 1, 2 and 3 to four
// disks, all four are listed, as in the first example; as a RAID5 they hold three disks' worth of
// data. Without -s the size stays that of the source, which is also what -ss asks for, so added
// disks alone do not enlarge the array: a larger capacity needs -s. Options for spares, cache,
// name and id are not listed here, as they are for create.
const char TransformHelpString[] = R"(
zdadm -T

TRANSFORM
---------
       --transform --array <array> <RAID type> --disk <list> [options]
       -T -a <array> <RAID type> -d <list> [options]

)" RAID_TYPES_HELP R"(
OPTIONS
-------
       -sub --sub-member <count>
           Number of disks in each set of a RAID10n or RAID50
       -s   --size <MB>
           Array size in MB
       -ss  --same-size
           Keeps the size of the source array, also the default without -s
       -ds  --d-spare
           Distributed spare
       -ms  --max-size
           Prints the largest possible size and transforms nothing
       -p   --priority <1-10>
           Priority of the transform task
       -a   --array <array>
           The array to transform
       -d   --disk <list>
           Disks of the transformed array, disk numbers or *

EXAMPLES
--------
       zdadm -T -a 1 -r5 -d 1 2 3 4
       zdadm -T -a 2 -r10 -d * -s 50000 -p 8

)";

// The -d list names the disks that stay, not the ones split off, which is easy to read the wrong
// way round. Take a RAID10n with mirrors of disks 1, 2, 3 and 4, 5, 6: with -d 1 4 one disk of
// each mirror stays, and 2, 3, 5 and 6 leave. A list of 1 and 2 would take two disks from the
// first mirror and none from the second, which breaks the rule of equal numbers. The split-off
// array is hidden by default; with -nh the OS sees two arrays that start with the same contents.
const char SplitHelpString[] = R"(
zdadm -S

SPLIT
-----
       --split --array <array> --disk <list> [--no-hide]
       -S -a <array> -d <list> [-nh]
       --split --array <array> --default [--no-hide]
       -S -a <array> -def [-nh]

       -nh  --no-hide
           Leaves the split-off array visible to the OS
       -def --default
           Splits with the default disks
       -a   --array <array>
           The mirrored array to split
       -d   --disk <list>
           Disks that stay in the array being split

EXAMPLES
--------
       zdadm -S -a 1 -def
           splits a RAID10 with the default split
       zdadm -S -a 2 -d 1 4
           splits a RAID10n: the listed disks stay in the array being split;
           equal numbers of disks must be taken from each mirror

)";

// The first form sends a test mail, and both addresses stand without square brackets because they
// are required. In the second form each option is optional. With -s the values come from the
// configuration file, but the command line wins: with the sample file, -F -s -p and another
// program starts that program and still mails to the address of MAILADDR. The sample has no line
// for the delay. A delay of 30 means that a change may wait about 30 seconds before it is seen, so
// a shorter delay gives faster alerts at the cost of more polls. Here -d, -p and -s do not mean
// disk, priority and size.
const char FollowHelpString[] = R"(
zdadm -F

FOLLOW
------
       --follow --test-mail --mail-address <address> --from-user <address>
       -F -tm -ma <address> -fu <address>
       --follow [--mail-address <address>] [--from-user <address>]
                [--mail-server <directory>] [--program <program>]
                [--delay <seconds>] [--scan]
       -F [-ma <address>] [-fu <address>] [-ms <directory>] [-p <program>]
          [-d <seconds>] [-s]

       -tm  --test-mail
           Sends a test mail and exits
       -ma  --mail-address <address>
           Mails critical and fatal events to this address
       -fu  --from-user <address>
           Sender address of the mail
       -p   --program <program>
           Starts this program for each critical or fatal event
       -d   --delay <seconds>
           Seconds between polls, 1 to 999, the default is 10
       -s   --scan
           Uses the values of /etc/zdadm.cfg unless the command line sets
           them.  A sample of that file:

               SENDMAIL_PATH   /usr/lib
               MAILADDR        admin@example.com
               PROGRAM         /usr/local/bin/raid-alert
               FROMUSER        zdadm@example.com

EXAMPLES
--------
       zdadm -F -d 30 -ma admin@example.com -fu zdadm@example.com
           polls every 30 seconds and mails critical events
       zdadm -F -d 60 -p /usr/local/bin/raid-alert
           polls every 60 seconds and starts a program for critical events
       zdadm -F -tm -ma admin@example.com -fu zdadm@example.com
           sends a test mail

)";
