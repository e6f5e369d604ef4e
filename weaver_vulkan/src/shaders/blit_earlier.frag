#version 450
#extension GL_GOOGLE_include_directive : require
#define EARLIER_BUILD
#include "blit_common.frag.glsl"
