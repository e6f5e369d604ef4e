// The OpenXR system record.
#include "oxr_system.h"
#include "oxr_objects.h"

XrResult
oxr_system_fill_in(struct oxr_logger *log,
                   struct oxr_instance *inst,
                   XrSystemId systemId,
                   uint32_t view_count,
                   struct oxr_system *sys)
{
	sys->inst = inst;
	sys->systemId = systemId;
	sys->view_count = view_count;
	sys->xdev_space_supported = true;
	return XR_SUCCESS;
}
