// Stands in for the in-process multi-client compositor until it is built:
// every query answers nothing and no switch is made.
#include "comp_multi.h"

#include "u_not_built.h"

// The caller's record is zeroed before the not-built report, so it never keeps stale eye data and
// its valid field reads as zero.
bool
multi_compositor_get_predicted_eye_positions(kvb_compositor_native *xcn, kvb_eye_positions *out_eyes)
{
	*out_eyes = (kvb_eye_positions){0};
	u_not_built(__func__);
	return false;
}

// Unlike the eye query, this leaves *out_metrics untouched, so callers must rely on the false
// return alone.
bool
multi_compositor_get_window_metrics(kvb_compositor_native *xcn, kvb_dp_window_metrics *out_metrics)
{
	u_not_built(__func__);
	return false;
}

// Reports that no client took the switch, the same answer the built version gives when no client
// has window inputs.
bool
multi_system_request_display_mode_any(kvb_system_compositor *xsysc, bool enable_3d)
{
	u_not_built(__func__);
	return false;
}

bool
comp_multi_compositor_request_display_mode(kvb_compositor_native *xcn, bool enable_3d)
{
	u_not_built(__func__);
	return false;
}

void
multi_compositor_set_eye_tracking_mode(kvb_compositor_native *xcn, uint32_t mode)
{
	u_not_built(__func__);
}

// *out_xsysc is set to NULL before KVB_ERROR_NOT_IMPLEMENTED is returned, so a caller that checks
// only the pointer still sees the failure; xcn and upaf are left as they were.
kvb_result
comp_multi_create_system_compositor(kvb_compositor_native *xcn,
                                    struct u_pacing_app_factory *upaf,
                                    const kvb_system_compositor_info *xsci,
                                    bool do_warm_start,
                                    void *target_service,
                                    kvb_system_compositor **out_xsysc)
{
	*out_xsysc = NULL;
	u_not_built(__func__);
	return KVB_ERROR_NOT_IMPLEMENTED;
}
