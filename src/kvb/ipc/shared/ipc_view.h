// Mapped views of sections another process made: which sections are read at
// all, how far a view may be read, and reads that a vanished page cannot
// turn into the end of the reading process.
#pragma once

#include "kvb_compiler.h"

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

KVB_EXTERN_C_BEGIN

// Whether a section handle is backed by the page file. A section made over a
// file (or an image) keeps its pages only while the file does: a file that
// shrinks, or one on a network, removable or cloud-placeholder volume, takes
// pages away under every view of it, and a read of such a page faults. False
// also when the section's attributes cannot be read: such a section is not
// read.
bool
ipc_section_is_pagefile_backed(void *section);

// The bytes from the start of a mapped view that are backed and readable:
// the run of committed pages VirtualQuery reports there with one protection
// that allows reading; 0 when the first page is only reserved, guarded or
// inaccessible, and 0 for a view of a file (its pages last only as long as
// the file's length). A section another process made may be reserved far
// beyond what it backs, and reading past this run faults: every read of such
// a view stays within it.
uint64_t
ipc_view_backed_size(const void *view);

// Runs fn(user) so that an access fault on an address inside [base, base +
// size) ends fn at once instead of the process: true when fn returned, false
// when a fault stopped it. A fault anywhere else goes on as without the
// guard. fn must hold nothing that needs releasing while it touches the
// view (no locks taken, nothing allocated): a stopped fn is abandoned where
// it faulted. Guards nest per thread.
bool
ipc_view_guarded(const void *base, uint64_t size, void (*fn)(void *user), void *user);

// Copies rows of row_bytes from a view (src, src_pitch apart) into dst
// (dst_pitch apart) under the guard for [base, base + size); false when a
// page of the view faulted.
bool
ipc_view_copy_rows(void *dst,
                   size_t dst_pitch,
                   const void *src,
                   size_t src_pitch,
                   size_t row_bytes,
                   uint32_t rows,
                   const void *base,
                   uint64_t size);

KVB_EXTERN_C_END
