// Stands in for the local-3D-zone masks of the display-zones extension until
// they are built: no handle has a mask behind it.
#include "oxr_zone_mask.h"

#include "u_not_built.h"

void *
oxr_local_3d_zone_mask_native(XrLocal3DZoneMaskHVN mask)
{
	u_not_built(__func__);
	return NULL;
}
