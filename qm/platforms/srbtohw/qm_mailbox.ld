/* The core's mailbox opens the writable data, right after the read-only part of the
   image: a host scanning forward from its marker at the end of the code reaches it
   after the constants and before any other writable object. */
SECTIONS
{
  .zd_core_mailbox : { KEEP(*(.zd_core_mailbox)) }
}
INSERT BEFORE .data;
