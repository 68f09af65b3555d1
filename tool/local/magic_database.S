/* libmagic's compiled database, carried in the executable's read-only data so
 * that no database file is needed (or consulted) at run time. The build passes
 * the database's path as MAGIC_DATABASE_PATH. */

    .section .rodata
    .balign 64
    .globl in_memory_blob
    .type in_memory_blob, %object
in_memory_blob:
    .incbin MAGIC_DATABASE_PATH
in_memory_blob_end:
    .size in_memory_blob, in_memory_blob_end - in_memory_blob

    .balign 8
    .globl in_memory_blob_size
    .type in_memory_blob_size, %object
in_memory_blob_size:
    .quad in_memory_blob_end - in_memory_blob
    .size in_memory_blob_size, 8

    .section .note.GNU-stack, "", %progbits
