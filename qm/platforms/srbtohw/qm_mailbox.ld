/* Layout of the host's mailbox scan in every program that links the core.  The host scans
   forward, word by word and within a bound, from its marker for the mailbox's signature
   words.  The marker section closes the read-only part of the image and the mailbox opens
   the writable data, so the scan crosses only the small relocated-read-only data between
   them, whatever the size of the program's code and constants. */
SECTIONS
{
  .zd_scan_marker : { KEEP(*(.zd_scan_marker)) }
}
INSERT AFTER .exception_ranges;

SECTIONS
{
  .zd_core_mailbox : { KEEP(*(.zd_core_mailbox)) }
}
INSERT BEFORE .data;
