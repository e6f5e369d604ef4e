// The OpenGL display processor of the simulated display: draws the view
// atlas in the current output mode into the framebuffer the caller has
// bound, on the caller's current OpenGL context.
#pragma once

#include "kvb_compiler.h"
#include "kvb_display_processor.h"

#include <stdint.h>

KVB_EXTERN_C_BEGIN

// Loads this module's OpenGL functions once per process (a later call with
// them loaded does nothing); needs a current context. 0, or -22 with an
// error line when opengl32.dll or the functions cannot be loaded.
int32_t
sim_gl_ensure_glad_loaded(void);

// The processor for an output mode (enum sim_display_output_mode) on the
// current context: 0; -22 without out_dp; -7 out of memory; -3 when a
// program does not build.
int32_t
sim_display_processor_gl_create(uint32_t output_mode, kvb_display_processor_gl **out_dp);

// The plug-in's OpenGL factory: loads the functions, then creates the
// processor in the current output mode. hwnd is not used.
int32_t
sim_display_dp_factory_gl(void *hwnd, kvb_display_processor_gl **out_dp);

KVB_EXTERN_C_END
