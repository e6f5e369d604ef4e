// Multimedia scheduling for a compositor's fill (repaint) thread: the thread
// joins the MMCSS task class "Pro Audio", so that its short, periodic weaves
// are scheduled ahead of ordinary work. Opt-in through HVN_FILL_MMCSS.
#pragma once

#include "kvb_compiler.h"

KVB_EXTERN_C_BEGIN

// Joins the calling thread to "Pro Audio" when HVN_FILL_MMCSS begins with
// "1" (avrt.dll, loaded at run time); site names the thread in the log
// lines. Every outcome logs one warning line; nothing else changes when the
// join is refused or avrt.dll is missing. Called at the top of the thread.
void
u_fill_thread_join_mmcss(const char *site);

KVB_EXTERN_C_END
