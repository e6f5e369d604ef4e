#version 450
#extension GL_GOOGLE_include_directive : require
#include "sim_display_common.glsl"

// Interlaced: columns of period pixels alternate between views 0 and 1,
// shifted by the canvas offset (the phase).
void main()
{
	float period = max(tp.period_px, 1.0);
	float x = floor(gl_FragCoord.x);
	float band = floor((x + tp.phase_px) / period);
	float k = band - 2.0 * floor(band / 2.0);
	out_color = view_sample(k, in_uv);
}
